// The API tests again on a system where the line cannot be watched through epoll_pwait2 (a kernel
// before 5.11, or a sandbox that forbids the call): every port then polls the line instead.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// From here on, epoll_pwait2 fails with ENOSYS in this process, its threads and its children, as
// on an older kernel. The simulator, a child, waits in other calls.
bool ForbidEpollPwait2() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_pwait2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool EpollPwait2Refused() {
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return false;
    epoll_event event{};
    const timespec none{0, 0};
    const bool refused = epoll_pwait2(fd, &event, 1, &none, nullptr) < 0 && errno == ENOSYS;
    close(fd);
    return refused;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Before any thread starts, so that every one of them has the filter.
    if (!ForbidEpollPwait2() || !EpollPwait2Refused()) {
        std::fprintf(stderr, "could not forbid epoll_pwait2: %s\n", std::strerror(errno));
        return 1;
    }
    return RUN_ALL_TESTS();
}
