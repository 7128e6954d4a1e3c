/* minimal_client: the smallest useful HTTP/1.1 download over loopback, used by
 * bench/run.py as the machine's limit for one connection.
 *
 *   minimal_client PORT PATH OUTPUT
 *   minimal_client --memory=BLOCK PORT PATH OUTPUT
 *
 * Connects to 127.0.0.1:PORT, sends one GET for PATH with "Connection: close",
 * receives into one 1 MiB buffer, drops the response header up to and including
 * the first CR LF CR LF and writes everything after it to OUTPUT as it arrives.
 *
 * With --memory=BLOCK it does what brindlefetch must do instead, at the least
 * cost the machine allows: every receive (at most BLOCK bytes) lands in one
 * store reserved once (2 MiB aligned, MADV_HUGEPAGE) that never moves; blocks
 * smaller than 256 KiB are gathered up to 256 KiB per recvmmsg call and the
 * gaps after short receives closed. Only when the server has closed is the body
 * written to OUTPUT, with one write loop.
 *
 * Every call is checked; any failure prints a line on standard error and the
 * exit status is 1. */
#define _GNU_SOURCE

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kBufferSize = 1024 * 1024 };

static unsigned char buffer[kBufferSize];

static void die(const char* what) {
  fprintf(stderr, "minimal_client: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void dieMessage(const char* message) {
  fprintf(stderr, "minimal_client: %s\n", message);
  exit(1);
}

static void sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      die("send");
    }
    p += sent;
    n -= (size_t)sent;
  }
}

static void writeAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t written = write(fd, p, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      die("write");
    }
    p += written;
    n -= (size_t)written;
  }
}

static unsigned short parsePort(const char* text) {
  char* end = NULL;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 65535)
    dieMessage("PORT must be a number from 1 to 65535");
  return (unsigned short)value;
}

/* The in-memory download: receive everything, then write the body. */
static void downloadToMemory(int sock, size_t block, const char* output) {
  enum { kHugePage = 2 * 1024 * 1024, kBatchBytes = 256 * 1024, kMost = 256 };
  const size_t reserved = (size_t)1 << 36;
  unsigned char* raw = mmap(NULL, reserved + kHugePage, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) die("mmap");
  unsigned char* store =
      (unsigned char*)(((uintptr_t)raw + kHugePage - 1) & ~(uintptr_t)(kHugePage - 1));
  if (madvise(store, reserved, MADV_HUGEPAGE) < 0 && errno != EINVAL)
    die("madvise");
  size_t count = block < kBatchBytes ? kBatchBytes / block : 1;
  if (count > kMost) count = kMost;
  static struct mmsghdr messages[kMost];
  static struct iovec vectors[kMost];
  size_t length = 0;
  for (int closed = 0; !closed;) {
    if (length + count * block > reserved) dieMessage("response too large");
    unsigned char* room = store + length;
    if (count == 1) {
      ssize_t received = recv(sock, room, block, 0);
      if (received < 0) {
        if (errno == EINTR) continue;
        die("recv");
      }
      closed = received == 0;
      length += (size_t)received;
      continue;
    }
    for (size_t i = 0; i < count; ++i) {
      vectors[i].iov_base = room + i * block;
      vectors[i].iov_len = block;
      memset(&messages[i], 0, sizeof messages[i]);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int made = recvmmsg(sock, messages, (unsigned)count, MSG_WAITFORONE, NULL);
    if (made < 0) {
      if (errno == EINTR) continue;
      die("recvmmsg");
    }
    size_t total = 0;
    for (int i = 0; i < made; ++i) {
      size_t n = messages[i].msg_len;
      if (n == 0) {
        closed = 1;
        break;
      }
      if (room + (size_t)i * block != room + total)
        memmove(room + total, room + (size_t)i * block, n);
      total += n;
    }
    length += total;
  }
  const unsigned char* end = memmem(store, length, "\r\n\r\n", 4);
  if (end == NULL) dieMessage("connection closed before the end of the header");
  end += 4;
  int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) die(output);
  writeAll(out, end, length - (size_t)(end - store));
  if (close(out) < 0) die("close output");
  if (close(sock) < 0) die("close socket");
  munmap(raw, reserved + kHugePage);
}

int main(int argc, char** argv) {
  size_t memoryBlock = 0;
  if (argc == 5 && strncmp(argv[1], "--memory=", 9) == 0) {
    char* end = NULL;
    errno = 0;
    unsigned long long value = strtoull(argv[1] + 9, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > (1u << 30))
      dieMessage("--memory=BLOCK takes a number from 1 to 1073741824");
    memoryBlock = (size_t)value;
    ++argv;
    --argc;
  }
  if (argc != 4) {
    fprintf(stderr, "usage: minimal_client [--memory=BLOCK] PORT PATH OUTPUT\n");
    return 1;
  }
  unsigned short port = parsePort(argv[1]);
  const char* path = argv[2];
  const char* output = argv[3];

  char request[4096];
  int length = snprintf(request, sizeof request,
                        "GET %s HTTP/1.1\r\n"
                        "Host: 127.0.0.1:%u\r\n"
                        "Connection: close\r\n"
                        "\r\n",
                        path, (unsigned)port);
  if (length < 0) die("snprintf");
  if ((size_t)length >= sizeof request) dieMessage("PATH is too long");

  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) die("socket");
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1)
    dieMessage("inet_pton failed for 127.0.0.1");
  while (connect(sock, (const struct sockaddr*)&address, sizeof address) < 0) {
    if (errno != EINTR) die("connect");
  }
  sendAll(sock, request, (size_t)length);
  if (memoryBlock > 0) {
    downloadToMemory(sock, memoryBlock, output);
    return 0;
  }

  int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) die(output);

  /* How much of "\r\n\r\n" the bytes seen so far end with; 4 once the header
   * is over.  On a mismatch only a CR can start a new match. */
  static const char kHeaderEnd[] = "\r\n\r\n";
  size_t matched = 0;
  for (;;) {
    ssize_t received = recv(sock, buffer, sizeof buffer, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      die("recv");
    }
    if (received == 0) break;
    size_t start = 0;
    while (matched < 4 && start < (size_t)received) {
      unsigned char c = buffer[start++];
      if (c == (unsigned char)kHeaderEnd[matched])
        ++matched;
      else
        matched = (c == '\r') ? 1 : 0;
    }
    if (matched == 4 && start < (size_t)received)
      writeAll(out, buffer + start, (size_t)received - start);
  }
  if (matched < 4) dieMessage("connection closed before the end of the header");

  if (close(out) < 0) die("close output");
  if (close(sock) < 0) die("close socket");
  return 0;
}
