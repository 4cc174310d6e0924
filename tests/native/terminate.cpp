// Ends a thread of the tests' interpreter the ways a C++ library can, so that tests can tell which
// of them the module parks: a C++ exception, std::terminate called outright, and a terminate
// handler of the library's own. Built once, without the headers of any one interpreter: it names the
// one C-API function it calls, which the interpreter that loads it provides.
#include <unistd.h>

#include <cstdlib>
#include <exception>

extern "C" int Py_IsInitialized(void);

namespace {

[[noreturn]] void own_handler() noexcept {
    static const char text[] = "@@terminate handler of its own\n";
    (void)!write(2, text, sizeof text - 1);
    std::abort();
}

}  // namespace

extern "C" {

// Installs the library's own terminate handler, which says so on stderr and aborts.
void brivex_set_terminate_handler() {
    std::set_terminate(own_handler);
}

// Waits for the interpreter to begin finalizing (it is no longer initialized then), then throws a
// C++ exception (how 0) or calls std::terminate (how 1). Called without the interpreter lock (as a
// ctypes.CDLL function is).
void brivex_when_finalizing(int how) {
    while (Py_IsInitialized()) usleep(1000);
    if (how == 0) throw 7;
    std::terminate();
}

}  // extern "C"
