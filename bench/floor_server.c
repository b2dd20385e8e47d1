/* The floor: what one answer costs when a server does nothing but the TCP
 * connection. Each thread waits on the one listening socket (EPOLLEXCLUSIVE,
 * so one thread wakes per connection; TCP_DEFER_ACCEPT, so a connection
 * arrives with its request), reads the request once, sends a prebuilt head
 * and the page in one call and closes. It parses nothing and checks nothing:
 * it is a yardstick, never a server.
 *
 *   quorvia-floor PORT THREADS PAGE-FILE     prints "HTTP Port: N" once ready
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static int listener;
static char *answer;
static size_t answer_size;

static void *serve(void *unused) {
  (void)unused;
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN | EPOLLEXCLUSIVE};
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev) != 0) return NULL;
  char request[8192];
  for (;;) {
    if (epoll_wait(ep, &ev, 1, -1) < 1) continue;
    int c = accept4(listener, NULL, NULL, 0);
    if (c < 0) continue;
    if (read(c, request, sizeof request) > 0) (void)!send(c, answer, answer_size, MSG_NOSIGNAL);
    close(c);
  }
}

static void on_term(int sig) {
  (void)sig;
  _exit(0);
}

int main(int argc, char **argv) {
  signal(SIGTERM, on_term);
  if (argc != 4) {
    fprintf(stderr, "usage: quorvia-floor PORT THREADS PAGE-FILE\n");
    return 2;
  }
  FILE *f = fopen(argv[3], "rb");
  if (!f) {
    perror(argv[3]);
    return 1;
  }
  static char page[1 << 20];
  size_t page_size = fread(page, 1, sizeof page, f);
  fclose(f);
  answer = malloc(page_size + 256);
  if (!answer) return 1;
  int head = snprintf(answer, 256,
                      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                      "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                      page_size);
  memcpy(answer + head, page, page_size);
  answer_size = (size_t)head + page_size;

  listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1, defer = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1])),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof addr;
  if (bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listener, 4096) != 0 ||
      getsockname(listener, (struct sockaddr *)&addr, &len) != 0) {
    perror("quorvia-floor");
    return 1;
  }
  int threads = atoi(argv[2]);
  for (int i = 1; i < threads; ++i) {
    pthread_t t;
    pthread_create(&t, NULL, serve, NULL);
  }
  printf("HTTP Port: %d\n", ntohs(addr.sin_port));
  fflush(stdout);
  serve(NULL);
  return 0;
}
