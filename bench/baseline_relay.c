/* The floor for the client: the same calls in the same lock-step. */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Copies standard input to the socket in chunks of up to 1024 bytes, waiting for one read of reply
   after each before taking the next. */
int main(void) {
  struct sockaddr_un address;
  char buffer[1024];
  ssize_t count;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/tmp/stonith.socket");
  int connection = socket(AF_UNIX, SOCK_STREAM, 0);
  /* 21 is 2 bytes of family plus the path's 19 characters, without its ending null. */
  if (connect(connection, (struct sockaddr *)&address, 21) != 0) return 1;
  while ((count = read(0, buffer, 1024)) > 0) {
    if (write(connection, buffer, (size_t)count) != count) return 1;
    count = read(connection, buffer, 1024);
    if (count < 0) return 1;
    if (count > 0 && write(1, buffer, (size_t)count) < 0) continue;
  }
  close(connection);
  return 0;
}
