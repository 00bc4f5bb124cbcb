/* Run in the guest: marks a port so that its 8250 driver enables modem-status interrupts
 * (the PPS flag on DCD), which makes QEMU read the host side's CTS every 10 ms instead of
 * only a character's time after each change of RTS. Without it the guest would read a CTS
 * that is as old as the last RTS change. Usage: modem_poll DEVICE */
#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: modem_poll DEVICE\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    struct serial_struct info;
    if (fd < 0 || ioctl(fd, TIOCGSERIAL, &info) != 0) {
        perror(argv[1]);
        return 1;
    }
    info.flags |= ASYNC_HARDPPS_CD;
    if (ioctl(fd, TIOCSSERIAL, &info) != 0) {
        perror("TIOCSSERIAL");
        return 1;
    }
    close(fd);
    return 0;
}
