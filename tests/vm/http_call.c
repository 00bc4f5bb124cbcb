/* One HTTP/1.1 request to the service on the guest's loopback, for a guest that has only
 * busybox (whose wget cannot PUT): prints the status code and the body on one line, and
 * fails when the service does not answer within 5 s.
 * Usage: http_call PORT METHOD PATH [JSON-BODY] */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: http_call PORT METHOD PATH [JSON-BODY]\n");
        return 2;
    }
    const char* body = argc == 5 ? argv[4] : NULL;
    char request[1024];
    int n = snprintf(request, sizeof request, "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n",
                     argv[2], argv[3], argv[1]);
    if (body)
        n += snprintf(request + n, sizeof request - n,
                      "Content-Type: application/json\r\nContent-Length: %zu\r\n\r\n%s", strlen(body), body);
    else
        n += snprintf(request + n, sizeof request - n, "\r\n");
    if (n >= (int)sizeof request) {
        fprintf(stderr, "http_call: request too long\n");
        return 2;
    }

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const struct timeval limit = {.tv_sec = 5};
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        connect(fd, (const struct sockaddr*)&to, sizeof to) != 0) {
        perror("http_call: connect");
        return 1;
    }
    if (write(fd, request, n) != n) {
        perror("http_call: write");
        return 1;
    }
    char reply[8192];
    size_t used = 0;
    ssize_t got = 0;
    while (used < sizeof reply - 1 && (got = read(fd, reply + used, sizeof reply - 1 - used)) > 0)
        used += (size_t)got;
    if (got < 0) {
        perror("http_call: read");
        return 1;
    }
    reply[used] = '\0';
    int status = 0;
    const char* start = strstr(reply, "\r\n\r\n");
    if (sscanf(reply, "HTTP/1.%*d %d", &status) != 1 || !start) {
        fprintf(stderr, "http_call: not an HTTP reply: %s\n", reply);
        return 1;
    }
    printf("%d %s\n", status, start + 4);
    return 0;
}
