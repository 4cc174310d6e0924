// Parking for good a thread that the interpreter ends inside one of the module's frames (see thread_parking.cpp).
#pragma once

// Installs, once per process whatever import is retried, the terminate handler that parks such a
// thread; every other call of std::terminate goes on to the handler installed before it.
void PyHost_StartThreadParking() noexcept;
