// Stands in for a helper that takes its time to end after a quit, as one
// does that finishes the jobs it is printing: quitting_helper.exe SECONDS.
// Answers /hello on 127.0.0.1:9109 as the helper does; on POST /quit it
// answers, closes its listener, writes "quitting", and ends SECONDS later.
// Built by the port test, and put in the installed program's place.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void answer(SOCKET c, const char* body) {
    char head[256];
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %u\r\n"
                          "Connection: close\r\n\r\n",
                          static_cast<unsigned>(std::strlen(body)));
    send(c, head, n, 0);
    send(c, body, static_cast<int>(std::strlen(body)), 0);
    closesocket(c);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    DWORD drainMs = static_cast<DWORD>(std::atoi(argv[1])) * 1000;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(9109);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 16) != 0) return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    // Five minutes at most, whatever comes.
    for (DWORD start = GetTickCount(); GetTickCount() - start < 300000;) {
        SOCKET c = accept(l, nullptr, nullptr);
        if (c == INVALID_SOCKET) return 1;
        DWORD wait = 5000;
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            int got = recv(c, buf, sizeof buf, 0);
            if (got <= 0) break;
            req.append(buf, static_cast<std::size_t>(got));
        }
        if (req.rfind("POST /quit", 0) == 0) {
            answer(c, "{\"ok\":true}\n");
            closesocket(l);
            std::printf("quitting\n");
            std::fflush(stdout);
            Sleep(drainMs);
            return 0;
        }
        answer(c, "{\"helper\":\"dorvel\",\"ok\":true,\"os\":\"windows\",\"version\":\"1.0.1\"}");
    }
    return 0;
}
