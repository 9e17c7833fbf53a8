// Which calls beyond plain POSIX the POSIX files use on this system, decided in one place.
//
// Each VANTOR_HAS_* macro names one faster or finer path; where it is not defined the code
// takes the plain POSIX path, which is the one macOS and the BSDs run. A build with
// VANTOR_PORTABLE_POSIX defined (the CMake option of that name) leaves every one undefined, so
// that those paths are built and tested on Linux as well.
#pragma once

#include <sys/socket.h>
#include <unistd.h>  // for __GLIBC__ and its version

#if !defined(VANTOR_PORTABLE_POSIX)

#if defined(__linux__)
// pipe2(): a pipe that is close-on-exec from its creation.
#define VANTOR_HAS_PIPE2 1
// shutdown(SHUT_RD) on a datagram socket ends a recv() blocked in another thread, so a receive
// may block in recv() itself (bounded by SO_RCVTIMEO) instead of waiting in poll() first.
#define VANTOR_HAS_SHUTDOWN_WAKES_RECV 1
#endif

#if defined(SOCK_CLOEXEC)
// socket() takes SOCK_CLOEXEC: a socket that is close-on-exec from its creation (not on macOS).
#define VANTOR_HAS_SOCK_CLOEXEC 1
#endif

#if defined(__linux__) || defined(__FreeBSD__)
// ppoll(): a poll() whose timeout is in nanoseconds, not whole milliseconds.
#define VANTOR_HAS_PPOLL 1
#endif

// How a child is started so that it inherits no descriptor but its three standard streams:
// glibc 2.34+ closes the rest as a spawn action, macOS closes everything no action names.
// Elsewhere (and in the portable build) the child is forked and closes the rest itself.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define VANTOR_HAS_SPAWN_CLOSEFROM 1
#elif defined(__APPLE__)
#define VANTOR_HAS_SPAWN_CLOEXEC_DEFAULT 1
#endif

#endif  // !VANTOR_PORTABLE_POSIX
