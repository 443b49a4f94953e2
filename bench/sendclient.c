/* sendclient: times one print job with the whole request already in memory,
 * so that neither a client process's start nor reading a file is counted.
 * It gives the helper's /send and the two halves of the store-and-forward
 * floor it is compared with.
 *
 *   sendclient helper ADDRESS PORT BODY-FILE
 *       POST /send with BODY-FILE as the JSON body over one connection to
 *       ADDRESS:PORT; the clock runs from the first byte sent until the
 *       whole answer is in. The answer must be {"ok":true}.
 *   sendclient handover BODY-FILE
 *       The same request bytes to a reader thread of this process on
 *       127.0.0.1 (a port the system picks) that reads them in 1 MiB pieces
 *       and throws them away; the clock runs from the first byte sent until
 *       the reader has read the last one.
 *   sendclient raw ADDRESS PORT JOB-FILE
 *       The job's bytes straight to the printer at ADDRESS:PORT, then
 *       shutdown(SHUT_WR); the clock runs from the first byte sent until the
 *       printer has closed its side.
 *
 * The connection is made before the clock starts. Prints one line:
 *
 *   <seconds> <wall-clock time of the first byte> <seconds to connect>
 *
 * (CLOCK_MONOTONIC for the seconds; the wall-clock time, a Unix time, is
 * for comparing with the printer's record of its last byte). Every wait is
 * bounded: 60 s per socket call, 120 s in all.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define PIECE (1u << 20)

static double mono(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double wall(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void die(const char *what) {
    fprintf(stderr, "sendclient: %s: %s\n", what, strerror(errno));
    exit(1);
}

/* The whole file in memory, every page touched, with ROOM bytes free in
 * front of it for a request header. */
static char *load(const char *path, size_t room, size_t *len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) die(path);
    char *buf = malloc(room + (size_t)st.st_size + 1);
    if (!buf) die("memory");
    size_t n = 0;
    while (n < (size_t)st.st_size) {
        ssize_t r = read(fd, buf + room + n, (size_t)st.st_size - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) die(path);
        n += (size_t)r;
    }
    close(fd);
    *len = n;
    return buf;
}

/* The request as one piece of memory: header and body. */
static char *request(const char *bodyFile, size_t *len) {
    enum { ROOM = 512 };
    size_t blen;
    char *buf = load(bodyFile, ROOM, &blen);
    char head[ROOM];
    int hlen = snprintf(head, sizeof head,
                        "POST /send HTTP/1.1\r\n"
                        "Host: 127.0.0.1:9109\r\n"
                        "Content-Type: application/json\r\n"
                        "Content-Length: %zu\r\n"
                        "\r\n",
                        blen);
    memcpy(buf + ROOM - hlen, head, (size_t)hlen);
    *len = (size_t)hlen + blen;
    return buf + ROOM - hlen;
}

static void bound(int fd) {
    struct timeval tv = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

static int dial(const char *address, const char *port, double *took) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(port));
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1) {
        fprintf(stderr, "sendclient: bad address %s\n", address);
        exit(2);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    bound(fd);
    double t0 = mono();
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) die("connect");
    *took = mono() - t0;
    return fd;
}

static void sendAll(int fd, const char *p, size_t len) {
    while (len) {
        ssize_t w = send(fd, p, len, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) die("send");
        p += w;
        len -= (size_t)w;
    }
}

/* ---- helper: POST /send, until the whole answer is in ---- */

static int runHelper(const char *address, const char *port, const char *bodyFile) {
    size_t len;
    char *req = request(bodyFile, &len);
    double conn;
    int fd = dial(address, port, &conn);
    char ans[8192];
    size_t n = 0;
    double w0 = wall(), t0 = mono();
    sendAll(fd, req, len);
    long want = -1; /* header and body length, once the header is in */
    for (;;) {
        ssize_t r = recv(fd, ans + n, sizeof ans - 1 - n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) die("answer");
        if (r == 0) break;
        n += (size_t)r;
        ans[n] = 0;
        if (want < 0) {
            char *end = strstr(ans, "\r\n\r\n");
            if (end) {
                char *cl = strcasestr(ans, "\r\nContent-Length:");
                if (cl && cl < end) want = (end + 4 - ans) + strtol(cl + 17, NULL, 10);
            }
        }
        if (want >= 0 && (long)n >= want) break;
        if (n == sizeof ans - 1) break;
    }
    double t1 = mono();
    close(fd);
    ans[n] = 0;
    while (n && (ans[n - 1] == '\n' || ans[n - 1] == '\r')) ans[--n] = 0;
    char *body = strstr(ans, "\r\n\r\n");
    if (strncmp(ans, "HTTP/1.1 200", 12) != 0 || !body || strcmp(body + 4, "{\"ok\":true}") != 0) {
        fprintf(stderr, "sendclient: the helper answered: %s\n", ans);
        return 1;
    }
    printf("%.6f %.6f %.6f\n", t1 - t0, w0, conn);
    return 0;
}

/* ---- hand-over: the same bytes to a loopback reader that drops them ---- */

struct reader {
    int ls;
    size_t want;
    double done; /* monotonic time of the last byte, 0 if it never came */
};

static void *readAll(void *arg) {
    struct reader *rd = arg;
    int fd = accept4(rd->ls, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) return NULL;
    bound(fd);
    char *buf = malloc(PIECE);
    size_t got = 0;
    while (buf && got < rd->want) {
        ssize_t r = recv(fd, buf, PIECE, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    if (got == rd->want) rd->done = mono();
    free(buf);
    close(fd);
    return NULL;
}

static int runHandover(const char *bodyFile) {
    size_t len;
    char *req = request(bodyFile, &len);
    struct sockaddr_in a;
    socklen_t alen = sizeof a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0 || bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, (struct sockaddr *)&a, &alen) != 0)
        die("listen");
    bound(ls);
    struct reader rd = {ls, len, 0};
    pthread_t th;
    if (pthread_create(&th, NULL, readAll, &rd) != 0) die("thread");
    char port[16];
    snprintf(port, sizeof port, "%u", ntohs(a.sin_port));
    double conn;
    int fd = dial("127.0.0.1", port, &conn);
    double w0 = wall(), t0 = mono();
    sendAll(fd, req, len);
    pthread_join(th, NULL);
    close(fd);
    close(ls);
    if (rd.done == 0) {
        fprintf(stderr, "sendclient: the reader did not get all %zu bytes\n", len);
        return 1;
    }
    printf("%.6f %.6f %.6f\n", rd.done - t0, w0, conn);
    return 0;
}

/* ---- raw: the job straight to the printer, until it closes ---- */

static int runRaw(const char *address, const char *port, const char *jobFile) {
    size_t len;
    char *job = load(jobFile, 0, &len);
    double conn;
    int fd = dial(address, port, &conn);
    double w0 = wall(), t0 = mono();
    sendAll(fd, job, len);
    if (shutdown(fd, SHUT_WR) != 0) die("shutdown");
    char drop[4096];
    for (;;) {
        ssize_t r = recv(fd, drop, sizeof drop, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) die("waiting for the printer to close");
        if (r == 0) break;
    }
    double t1 = mono();
    close(fd);
    printf("%.6f %.6f %.6f\n", t1 - t0, w0, conn);
    return 0;
}

int main(int argc, char **argv) {
    alarm(120);
    if (argc == 5 && strcmp(argv[1], "helper") == 0) return runHelper(argv[2], argv[3], argv[4]);
    if (argc == 3 && strcmp(argv[1], "handover") == 0) return runHandover(argv[2]);
    if (argc == 5 && strcmp(argv[1], "raw") == 0) return runRaw(argv[2], argv[3], argv[4]);
    fprintf(stderr,
            "usage: sendclient helper ADDRESS PORT BODY-FILE\n"
            "       sendclient handover BODY-FILE\n"
            "       sendclient raw ADDRESS PORT JOB-FILE\n");
    return 2;
}
