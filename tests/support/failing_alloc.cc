// Preloaded into a program under test: every malloc of KX_FAIL_ALLOC_FROM bytes or more fails,
// as when memory runs out, so a test can see what the program answers then.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_malloc(std::size_t size);

extern "C" void* malloc(std::size_t size) {
    // getenv allocates nothing, so it is safe here.
    const char* from = std::getenv("KX_FAIL_ALLOC_FROM");
    if (from != nullptr && size >= std::strtoul(from, nullptr, 10)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
