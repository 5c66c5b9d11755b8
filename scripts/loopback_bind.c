// Loaded into the collector by scripts/run.sh (LD_PRELOAD) on a machine without a display: a
// socket bound to every address of the machine is bound to the loopback address instead. Qt's vnc
// platform listens on every address, without a password; with this the collector is reached from
// this machine only (or through an SSH tunnel to it).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

int bind(int fd, const struct sockaddr* address, socklen_t length)
{
    static int (*real)(int, const struct sockaddr*, socklen_t);
    if (!real) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
    if (address && address->sa_family == AF_INET && length >= sizeof(struct sockaddr_in)) {
        struct sockaddr_in a;
        memcpy(&a, address, sizeof a);
        if (a.sin_addr.s_addr == htonl(INADDR_ANY)) {
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return real(fd, (const struct sockaddr*)&a, sizeof a);
        }
    } else if (address && address->sa_family == AF_INET6 && length >= sizeof(struct sockaddr_in6)) {
        struct sockaddr_in6 a;
        memcpy(&a, address, sizeof a);
        if (IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) {
            // A socket for both families: IPv4's loopback, as IPv6 writes it.
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
            return real(fd, (const struct sockaddr*)&a, sizeof a);
        }
    }
    return real(fd, address, length);
}
