/* startclock: time from starting a server process to its first answered
 * "GET /hello" on 127.0.0.1:PORT, repeated RUNS times.
 *
 *   startclock PORT RUNS -- COMMAND [ARGS...]
 *   startclock --serve PORT
 *
 * For each run: take the monotonic clock, fork and exec COMMAND, then try to
 * connect to 127.0.0.1:PORT every 100 microseconds (a refused connect costs a
 * few microseconds on loopback) until a connection is accepted, send one
 * request and read until the status line and the end of the headers are in.
 * The time from just before fork to the full answer header with status 200 is
 * printed in milliseconds, one line per run, followed by two more figures
 * from the kernel's scheduler statistics of the server's threads at that
 * moment: the CPU time they used and the time they spent ready but waiting
 * for a CPU (which is what a busy machine adds). The server is then stopped with
 * SIGTERM and waited for before the next run. A run that gets no answer
 * within 5 seconds prints "fail". Runs in whatever network namespace it is
 * started in, so the caller picks one that holds nothing else on PORT.
 *
 * "--serve PORT" is the floor to compare with: the least a server can do, a
 * C program that listens on 127.0.0.1:PORT and answers every request with a
 * fixed 200 answer, one connection at a time, until SIGTERM.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* One attempt: 1 when a 200 answer header came back, 0 when the connection
 * was refused or broke (try again). */
static int ask(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return 0;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char req[128];
    int n = snprintf(req, sizeof req, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", port);
    if (write(fd, req, (size_t)n) != n) {
        close(fd);
        return 0;
    }
    char buf[2048];
    size_t got = 0;
    while (got < sizeof buf - 1) {
        ssize_t r = read(fd, buf + got, sizeof buf - 1 - got);
        if (r <= 0) break;
        got += (size_t)r;
        buf[got] = 0;
        if (strstr(buf, "\r\n\r\n")) break;
    }
    close(fd);
    buf[got] = 0;
    return strncmp(buf, "HTTP/1.1 200 ", 13) == 0 && strstr(buf, "\r\n\r\n") != NULL;
}

/* Sums the first two fields of /proc/PID/task/ * /schedstat: nanoseconds on a
 * CPU and nanoseconds waiting in the run queue. */
static void schedstat(pid_t pid, double *cpu, double *wait) {
    char path[64];
    *cpu = *wait = 0;
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR *d = opendir(path);
    if (!d) return;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.') continue;
        char file[300];
        snprintf(file, sizeof file, "/proc/%d/task/%s/schedstat", (int)pid, e->d_name);
        FILE *f = fopen(file, "r");
        if (!f) continue;
        unsigned long long c = 0, w = 0;
        if (fscanf(f, "%llu %llu", &c, &w) == 2) {
            *cpu += c / 1e6;
            *wait += w / 1e6;
        }
        fclose(f);
    }
    closedir(d);
}

static int serve(int port) {
    static const char answer[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 61\r\n"
        "Connection: close\r\n\r\n"
        "{\"helper\":\"dorvel\",\"ok\":true,\"os\":\"linux\",\"version\":\"1.2.0\"}\n";
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 128) != 0) {
        perror("listen");
        return 1;
    }
    for (;;) {
        int fd = accept(ls, NULL, NULL);
        if (fd < 0) continue;
        char buf[2048];
        size_t got = 0;
        while (got < sizeof buf - 1) {
            ssize_t r = read(fd, buf + got, sizeof buf - 1 - got);
            if (r <= 0) break;
            got += (size_t)r;
            buf[got] = 0;
            if (strstr(buf, "\r\n\r\n")) break;
        }
        if (write(fd, answer, sizeof answer - 1) < 0) {
        }
        close(fd);
    }
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--serve") == 0) return serve(atoi(argv[2]));
    if (argc < 5 || strcmp(argv[3], "--") != 0) {
        fprintf(stderr, "usage: startclock PORT RUNS -- COMMAND [ARGS...]\n");
        return 2;
    }
    int port = atoi(argv[1]);
    int runs = atoi(argv[2]);
    char **cmd = argv + 4;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        if (ask(port)) {
            fprintf(stderr, "startclock: something already answers on port %d\n", port);
            return 1;
        }
        double t0 = now();
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 1;
        }
        if (pid == 0) {
            int devnull = open("/dev/null", 2);
            if (devnull >= 0) {
                dup2(devnull, 0);
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            execvp(cmd[0], cmd);
            _exit(127);
        }
        double t1 = 0;
        while (now() - t0 < 5.0) {
            if (ask(port)) {
                t1 = now();
                break;
            }
            if (waitpid(pid, NULL, WNOHANG) == pid) {
                pid = 0;
                break;
            }
            usleep(100);
        }
        if (t1 > 0) {
            double cpu, wait;
            schedstat(pid, &cpu, &wait);
            printf("%.3f %.3f %.3f\n", (t1 - t0) * 1000.0, cpu, wait);
        } else {
            printf("fail\n");
            failed = 1;
        }
        fflush(stdout);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, NULL, 0);
        }
        usleep(100 * 1000);
    }
    return failed;
}
