/* orvo-responder: the floor's module, as little as a module can be. It opens N pseudo-terminals,
 * prints their device paths one a line and then "ready", and answers every whole request on each
 * with one fixed reply until its standard input closes.
 *
 *   orvo-responder [--modbus] [--timing] [--silent] N
 *
 * Requests are the 9-byte command frames (a reply of 9 bytes: status 100, the request's module
 * and command, value 1000), or with --modbus 8-byte Modbus RTU requests (a 9-byte reply carrying
 * two registers and its CRC). --timing holds each reply for the wire time of request and reply,
 * 10 bits a byte at the speed the host set on the terminal, as the simulator's --baud-timing does.
 * --silent reads and never answers. One thread, epoll and one timer: the same responder serves
 * the library, the floor and the peers, so that what differs between them is the host alone. */
#define _GNU_SOURCE
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

int ioctl(int fd, unsigned long request, ...);
int posix_openpt(int flags);
int grantpt(int fd);
int unlockpt(int fd);
char* ptsname(int fd);

enum { kMaxPorts = 512, kMaxPending = 64 };

struct Port {
    int master, slave;
    uint8_t in[16];
    int have;
    int64_t due[kMaxPending]; /* replies waiting for their wire time, oldest first */
    uint8_t module[kMaxPending], command[kMaxPending];
    int head, count;
};

static struct Port g_ports[kMaxPorts];
static int g_modbus, g_timing, g_silent, g_count;

static int64_t NowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static long LineSpeed(int fd) {
    struct termios2 settings;
    if (ioctl(fd, TCGETS2, &settings) != 0) return 0;
    return (long)settings.c_ospeed;
}

static uint16_t ModbusCrc(const uint8_t* bytes, int n) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        crc ^= bytes[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

static void Reply(struct Port* port, uint8_t module, uint8_t command) {
    uint8_t out[9];
    if (g_modbus) {
        const uint8_t body[7] = {module, command, 4, 0, 0, 0x03, 0xE8};
        memcpy(out, body, 7);
        const uint16_t crc = ModbusCrc(out, 7);
        out[7] = (uint8_t)(crc & 0xFF);
        out[8] = (uint8_t)(crc >> 8);
    } else {
        const uint8_t body[8] = {2, module, 100, command, 0, 0, 0x03, 0xE8};
        unsigned sum = 0;
        for (int i = 0; i < 8; ++i) sum += out[i] = body[i];
        out[8] = (uint8_t)sum;
    }
    /* The host reads as fast as it writes; a full buffer means it stopped reading, and the reply
     * is dropped as a line would drop it. */
    if (write(port->master, out, sizeof out) < 0 && errno != EAGAIN) perror("write");
}

static void ArmTimer(int timer) {
    int64_t first = INT64_MAX;
    for (int i = 0; i < g_count; ++i)
        if (g_ports[i].count && g_ports[i].due[g_ports[i].head] < first)
            first = g_ports[i].due[g_ports[i].head];
    struct itimerspec spec;
    memset(&spec, 0, sizeof spec);
    if (first != INT64_MAX) {
        if (first < 1) first = 1;
        spec.it_value.tv_sec = first / 1000000000;
        spec.it_value.tv_nsec = first % 1000000000;
    }
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, NULL);
}

static void SendDue(int64_t now) {
    for (int i = 0; i < g_count; ++i) {
        struct Port* p = &g_ports[i];
        while (p->count && p->due[p->head] <= now) {
            Reply(p, p->module[p->head], p->command[p->head]);
            p->head = (p->head + 1) % kMaxPending;
            --p->count;
        }
    }
}

static void Serve(struct Port* port) {
    const int frame = g_modbus ? 8 : 9;
    for (;;) {
        const ssize_t n = read(port->master, port->in + port->have, (size_t)(frame - port->have));
        if (n <= 0) break;
        port->have += (int)n;
        if (port->have < frame) continue;
        port->have = 0;
        if (g_silent) continue;
        const uint8_t module = port->in[0], command = port->in[1];
        if (!g_timing) {
            Reply(port, module, command);
            continue;
        }
        const long baud = LineSpeed(port->slave);
        const int64_t wireNs = baud > 0 ? (int64_t)(frame + 9) * 10 * 1000000000 / baud : 0;
        if (port->count == kMaxPending) continue;
        const int at = (port->head + port->count) % kMaxPending;
        port->due[at] = NowNs() + wireNs;
        port->module[at] = module;
        port->command[at] = command;
        ++port->count;
    }
}

int main(int argc, char** argv) {
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--modbus") == 0)
            g_modbus = 1;
        else if (strcmp(argv[i], "--timing") == 0)
            g_timing = 1;
        else if (strcmp(argv[i], "--silent") == 0)
            g_silent = 1;
        else
            count = atoi(argv[i]);
    }
    if (count < 1 || count > kMaxPorts) {
        fprintf(stderr, "usage: orvo-responder [--modbus] [--timing] [--silent] N (1 to %d)\n", kMaxPorts);
        return 2;
    }
    g_count = count;
    /* A timed reply should leave at its time, not at the end of the default 50 µs of slack. */
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll < 0 || timer < 0) return perror("epoll/timerfd"), 1;
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)kMaxPorts};
    epoll_ctl(epoll, EPOLL_CTL_ADD, timer, &ev);
    ev.data.u32 = (uint32_t)kMaxPorts + 1;
    epoll_ctl(epoll, EPOLL_CTL_ADD, STDIN_FILENO, &ev);
    for (int i = 0; i < count; ++i) {
        struct Port* p = &g_ports[i];
        p->master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (p->master < 0 || grantpt(p->master) != 0 || unlockpt(p->master) != 0)
            return perror("posix_openpt"), 1;
        const char* name = ptsname(p->master);
        /* Held open so that the terminal outlives the host's closes, and raw from the start: an
         * echoing terminal would send the host's frames back to it. */
        p->slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        struct termios2 raw;
        if (p->slave < 0 || ioctl(p->slave, TCGETS2, &raw) != 0) return perror("open slave"), 1;
        raw.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        raw.c_oflag &= ~(tcflag_t)OPOST;
        raw.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cflag = (raw.c_cflag & ~(tcflag_t)(CSIZE | PARENB)) | CS8;
        ioctl(p->slave, TCSETS2, &raw);
        ev.data.u32 = (uint32_t)i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, p->master, &ev);
        printf("%s\n", name);
    }
    printf("ready\n");
    fflush(stdout);
    struct epoll_event events[64];
    for (;;) {
        const int n = epoll_wait(epoll, events, 64, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return perror("epoll_wait"), 1;
        for (int e = 0; e < n; ++e) {
            const uint32_t at = events[e].data.u32;
            if (at == (uint32_t)kMaxPorts + 1) return 0; /* standard input: the benchmark is done */
            if (at == (uint32_t)kMaxPorts) {
                uint64_t ticks;
                if (read(timer, &ticks, sizeof ticks) < 0 && errno != EAGAIN) perror("timerfd");
                continue;
            }
            Serve(&g_ports[at]);
        }
        if (g_timing) {
            SendDue(NowNs());
            ArmTimer(timer);
        }
    }
}
