// Preloaded into a program under test: from one second after the program starts, its wall
// clock reads an hour earlier, as after a correction by an administrator or a time service.
// The monotonic clock is left as it is.
#include <dlfcn.h>
#include <time.h>

#include <cstdint>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

constexpr time_t k_step_back_seconds = 3600;
constexpr std::int64_t k_nanoseconds_before_step = 1'000'000'000;

ClockGettime real_clock_gettime() {
    static const auto real = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

std::int64_t monotonic_nanoseconds() {
    timespec now{};
    real_clock_gettime()(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

const std::int64_t g_started = monotonic_nanoseconds();

bool stepped_back() {
    return monotonic_nanoseconds() - g_started >= k_nanoseconds_before_step;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
    const int rc = real_clock_gettime()(clock, now);
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) && stepped_back()) {
        now->tv_sec -= k_step_back_seconds;
    }
    return rc;
}

extern "C" time_t time(time_t* out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (out != nullptr) {
        *out = now.tv_sec;
    }
    return now.tv_sec;
}
