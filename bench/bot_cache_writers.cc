// Reliability run of the bot cache: WRITERS processes write the cache file of one id at the
// same moment, ROUNDS times, while a reader process reads the file without pause. After every
// round exactly one complete cache file and no temporary file may be left, and the reader may
// never see anything but one writer's complete worktree.
//   bot_cache_writers [WRITERS] [ROUNDS]      (defaults 20 and 1000; exit status 1 on a fault)
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "bot_cache.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* k_id = "bench-bot";

// State shared by all processes of the run.
struct Shared {
    pthread_barrier_t round_start;
    pthread_barrier_t round_done;
    std::atomic<bool> stop_reading;
    std::atomic<long> reads;
    std::atomic<long> absent_reads;
    std::atomic<long> bad_reads;
};

// Writer k's worktree: of its own length, so a partly written or mixed file shows.
std::string worktree_of(int writer) {
    std::string text = "/bench/worktree-" + std::to_string(writer) + "-";
    text.append(static_cast<std::size_t>(150 + 37 * writer), static_cast<char>('a' + writer % 26));
    return text;
}

std::string read_whole(const std::string& path, bool& opened) {
    std::ifstream in(path, std::ios::binary);
    opened = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_valid(const std::string& content, int writers) {
    for (int k = 0; k < writers; ++k) {
        if (content == worktree_of(k)) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void run_writer(Shared& shared, int writer, int rounds) {
    const std::string worktree = worktree_of(writer);
    // Each writer is a process of its own, as a stream is.
    LocateContext context;
    for (int round = 0; round < rounds; ++round) {
        pthread_barrier_wait(&shared.round_start);
        write_bot_cache(context, k_id, worktree);
        pthread_barrier_wait(&shared.round_done);
    }
    ::_exit(0);
}

[[noreturn]] void run_reader(Shared& shared, const std::string& cache_file, int writers) {
    while (!shared.stop_reading.load()) {
        bool opened = false;
        const std::string content = read_whole(cache_file, opened);
        ++shared.reads;
        if (!opened) {
            ++shared.absent_reads;
        } else if (!is_valid(content, writers)) {
            ++shared.bad_reads;
        }
    }
    ::_exit(0);
}

// Faults seen in the cache directory after a round: no cache file, a wrong one, or leftovers.
int check_directory(const std::string& dir, const std::string& cache_file, int writers) {
    int faults = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path() != cache_file) {
            std::printf("left behind: %s\n", entry.path().filename().c_str());
            ++faults;
        }
    }
    bool opened = false;
    if (!is_valid(read_whole(cache_file, opened), writers)) {
        std::printf("cache file %s\n", opened ? "incomplete" : "missing");
        ++faults;
    }
    return faults;
}

}  // namespace

int main(int argc, char** argv) {
    const int writers = argc > 1 ? std::atoi(argv[1]) : 20;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (writers < 1 || writers > 200 || rounds < 1) {
        std::fprintf(stderr, "usage: bot_cache_writers [WRITERS 1-200] [ROUNDS]\n");
        return 2;
    }
    char pattern[] = "/tmp/kxbench-cache-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 2;
    }
    const std::string dir = std::string(pattern) + "/bot-cache";
    ::setenv("KX_BOT_CACHE_DIR", dir.c_str(), 1);
    LocateContext context;
    const std::string cache_file = *bot_cache_path(context, k_id);

    void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return 2;
    }
    Shared& shared = *new (memory) Shared{};
    pthread_barrierattr_t attr;
    pthread_barrierattr_init(&attr);
    pthread_barrierattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_barrier_init(&shared.round_start, &attr, static_cast<unsigned>(writers + 1));
    pthread_barrier_init(&shared.round_done, &attr, static_cast<unsigned>(writers + 1));

    std::vector<pid_t> children;
    const pid_t reader = ::fork();
    if (reader == 0) {
        run_reader(shared, cache_file, writers);
    }
    children.push_back(reader);
    for (int k = 0; k < writers; ++k) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            run_writer(shared, k, rounds);
        }
        children.push_back(pid);
    }

    const auto started = std::chrono::steady_clock::now();
    int faulty_rounds = 0;
    for (int round = 0; round < rounds; ++round) {
        pthread_barrier_wait(&shared.round_start);
        pthread_barrier_wait(&shared.round_done);
        if (check_directory(dir, cache_file, writers) > 0) {
            ++faulty_rounds;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    shared.stop_reading = true;
    int failed_children = 0;
    for (pid_t pid : children) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed_children;
        }
    }
    fs::remove_all(pattern);

    std::printf("writers %d, rounds %d, cache writes %ld, %.2f s\n", writers, rounds,
                static_cast<long>(writers) * rounds, seconds);
    std::printf("rounds leaving other than one complete cache file and no temporary file: %d\n", faulty_rounds);
    std::printf("concurrent reads %ld: partial or mixed %ld, no file yet %ld\n", shared.reads.load(),
                shared.bad_reads.load(), shared.absent_reads.load());
    const bool ok = faulty_rounds == 0 && shared.bad_reads == 0 && failed_children == 0;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
