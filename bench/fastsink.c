/* fastsink: a raw port-9100 printer that reads as fast as the machine
 * allows, for comparing the helper's /send with socat where the printer is
 * not the slow end.
 *
 *   fastsink ADDRESS PORT LOG [READY-FILE]
 *
 * Listens on ADDRESS:PORT and takes one connection at a time. It reads the
 * job in 1 MiB pieces into memory until the sender half-closes, notes the
 * wall-clock time at which the last piece arrived, closes the connection,
 * and only then hashes the job, so hashing costs the sender nothing. Each
 * connection appends one line to LOG, in the form the emulated printers of
 * tests/net/printers.py use, with the time of the last byte added:
 *
 *   <sha256> <byte count> <how it ended> <connect time> <last byte time>
 *
 * (times are Unix times in seconds; a job that brought no bytes has its
 * connect time as its last byte time). Jobs larger than 256 MiB are counted
 * but not kept, and recorded with "too-large" and no hash. READY-FILE, when
 * given, is written once the socket listens. Ends on SIGTERM.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define PIECE (1u << 20)
#define KEEP_MAX ((size_t)256 << 20)

/* ---- SHA-256 (FIPS 180-4) ---- */

typedef struct {
    uint32_t h[8];
    uint64_t len;
    unsigned char blk[64];
    size_t n;
} sha256;

static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

#define ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

static void sha256_init(sha256 *s) {
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(s->h, iv, sizeof iv);
    s->len = 0;
    s->n = 0;
}

static void sha256_block(sha256 *s, const unsigned char *p) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 |
               (uint32_t)p[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = ROR(w[i - 15], 7) ^ ROR(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = ROR(w[i - 2], 17) ^ ROR(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3];
    uint32_t e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = h + (ROR(e, 6) ^ ROR(e, 11) ^ ROR(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        uint32_t t2 = (ROR(a, 2) ^ ROR(a, 13) ^ ROR(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    s->h[0] += a;
    s->h[1] += b;
    s->h[2] += c;
    s->h[3] += d;
    s->h[4] += e;
    s->h[5] += f;
    s->h[6] += g;
    s->h[7] += h;
}

static void sha256_put(sha256 *s, const unsigned char *p, size_t len) {
    s->len += len;
    if (s->n) {
        while (len && s->n < 64) {
            s->blk[s->n++] = *p++;
            --len;
        }
        if (s->n < 64) return;
        sha256_block(s, s->blk);
        s->n = 0;
    }
    for (; len >= 64; p += 64, len -= 64) sha256_block(s, p);
    memcpy(s->blk, p, len);
    s->n = len;
}

static void sha256_hex(sha256 *s, char out[65]) {
    uint64_t bits = s->len * 8;
    unsigned char pad = 0x80, zero = 0, lenb[8];
    sha256_put(s, &pad, 1);
    while (s->n != 56) sha256_put(s, &zero, 1);
    for (int i = 0; i < 8; ++i) lenb[i] = (unsigned char)(bits >> (56 - 8 * i));
    sha256_put(s, lenb, 8);
    for (int i = 0; i < 8; ++i) sprintf(out + 8 * i, "%08x", s->h[i]);
    out[64] = 0;
}

/* ---- the printer ---- */

static double wall(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: fastsink ADDRESS PORT LOG [READY-FILE]\n");
        return 2;
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &a.sin_addr) != 1) {
        fprintf(stderr, "fastsink: bad address %s\n", argv[1]);
        return 2;
    }
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ls < 0 || bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 64) != 0) {
        perror("fastsink: listen");
        return 1;
    }
    int log = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        perror("fastsink: log");
        return 1;
    }
    if (argc > 4) {
        FILE *f = fopen(argv[4], "w");
        if (!f) {
            perror("fastsink: ready file");
            return 1;
        }
        fprintf(f, "%d\n", (int)getpid());
        fclose(f);
    }
    size_t cap = 16u << 20;
    unsigned char *buf = malloc(cap);
    if (!buf) return 1;
    for (;;) {
        int fd = accept4(ls, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            perror("fastsink: accept");
            return 1;
        }
        double started = wall(), last = started;
        size_t n = 0;
        unsigned long long total = 0;
        const char *how = "eof";
        for (;;) {
            if (n + PIECE > cap && cap < KEEP_MAX) {
                size_t more = cap * 2 > KEEP_MAX ? KEEP_MAX : cap * 2;
                unsigned char *b = realloc(buf, more);
                if (b) {
                    buf = b;
                    cap = more;
                }
            }
            int keep = n + PIECE <= cap;
            if (!keep) how = "too-large"; /* past what is kept: count only */
            ssize_t r = read(fd, keep ? buf + n : buf, PIECE);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                how = errno == ECONNRESET ? "error:ConnectionResetError" : "error:OSError";
                break;
            }
            if (r == 0) break;
            last = wall();
            total += (unsigned long long)r;
            if (keep) n += (size_t)r;
        }
        close(fd);
        char hex[65] = "-";
        if (strcmp(how, "too-large") != 0) {
            sha256 s;
            sha256_init(&s);
            sha256_put(&s, buf, n);
            sha256_hex(&s, hex);
        }
        char line[256];
        int len = snprintf(line, sizeof line, "%s %llu %s %.6f %.6f\n", hex, total, how, started, last);
        if (write(log, line, (size_t)len) != len) perror("fastsink: log");
    }
}
