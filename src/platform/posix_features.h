// Which calls beyond plain POSIX the POSIX files use on this system, decided in one place.
//
// Each VANTOR_HAS_* macro names one faster or finer path; where it is not defined the code
// takes the plain POSIX path, which is the one macOS and the BSDs run. A build with
// VANTOR_PORTABLE_POSIX defined (the CMake option of that name) leaves every Linux-only one
// undefined, so that the plain paths are built and tested on Linux as well.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#if defined(__linux__) && !defined(VANTOR_PORTABLE_POSIX)
// pipe2(): a pipe that is close-on-exec from its creation.
#define VANTOR_HAS_PIPE2 1
// A forked child asks to be killed when its parent dies (prctl PR_SET_PDEATHSIG).
#define VANTOR_HAS_PARENT_DEATH_SIGNAL 1
// shutdown(SHUT_RD) on a datagram socket ends a receive blocked in another thread, so a receive
// may block in the system call itself (bounded by SO_RCVTIMEO) instead of waiting in poll().
#define VANTOR_HAS_SHUTDOWN_WAKES_RECV 1
// recvmmsg() and sendmmsg(): a batch of datagrams in one system call.
#define VANTOR_HAS_MMSG 1
// SO_TIMESTAMPNS: the system's receive stamp of a datagram in nanoseconds (SO_TIMESTAMP, the
// plain path, gives microseconds).
#define VANTOR_HAS_TIMESTAMPNS 1
#if defined(SYS_close_range)
// close_range(): a forked child closes every descriptor it must not inherit in one call.
#define VANTOR_HAS_CLOSE_RANGE 1
#endif
#endif

#if (defined(__linux__) || defined(__FreeBSD__)) && !defined(VANTOR_PORTABLE_POSIX)
// ppoll(): a poll() whose timeout is in nanoseconds, not whole milliseconds.
#define VANTOR_HAS_PPOLL 1
#endif

#if defined(SOCK_CLOEXEC) && !defined(VANTOR_PORTABLE_POSIX)
// socket() takes SOCK_CLOEXEC: a socket that is close-on-exec from its creation (not on macOS).
#define VANTOR_HAS_SOCK_CLOEXEC 1
#endif

// macOS: posix_spawn closes every descriptor that no spawn action names
// (POSIX_SPAWN_CLOEXEC_DEFAULT), so a child is spawned, not forked. Elsewhere it is forked and
// closes the rest itself before exec.
#if defined(__APPLE__)
#define VANTOR_HAS_SPAWN_CLOEXEC_DEFAULT 1
#endif
