/* The floor for the server: the same calls and a stdio trace, nothing else. */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Serves one connection at a time, answering each read with OK before tracing its bytes to
   standard output. */
int main(void) {
  struct sockaddr_un address;
  char buffer[1025];
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/tmp/stonith.socket");
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  /* A socket file left from an earlier run would make bind fail. */
  unlink(address.sun_path);
  if (bind(listener, (struct sockaddr *)&address, 21) != 0 ||
      listen(listener, 5) != 0) {
    perror("bind");
    return 1;
  }
  for (;;) {
    int link = accept(listener, NULL, NULL);
    ssize_t count;
    printf("Link established...\n");
    fflush(stdout);
    while ((count = read(link, buffer, 1024)) > 0) {
      buffer[count] = '\0';
      /* Without the flag, a client already gone could end this process by SIGPIPE. */
      send(link, "OK\n", 3, MSG_NOSIGNAL);
      printf("---> '%s'\n", buffer);
      fflush(stdout);
    }
    printf("Link closed\n");
    fflush(stdout);
    close(link);
  }
}
