/* A sender that does not wait for its clock bytes to leave: it moves RTS for the next bit
 * right after each write. The host's record must call that a fault, though every bit is
 * set before its own byte and the latched value is right.
 * Usage: naive_sender DEVICE VALUE (eight bits, most significant first) */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

static void line(int fd, int bit, int on)
{
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
        perror("ioctl");
        exit(1);
    }
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: naive_sender DEVICE VALUE\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_NOCTTY);
    struct termios t;
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
        perror(argv[1]);
        return 1;
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&t, B115200);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        perror("tcsetattr");
        return 1;
    }
    const unsigned long value = strtoul(argv[2], NULL, 0);
    const unsigned char clock = 0xFF;
    line(fd, TIOCM_DTR, 1);
    for (int i = 7; i >= 0; --i) {
        line(fd, TIOCM_RTS, (value >> i) & 1);
        if (write(fd, &clock, 1) != 1) {
            perror("write");
            return 1;
        }
    }
    tcdrain(fd);
    line(fd, TIOCM_DTR, 0);
    return 0;
}
