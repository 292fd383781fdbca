// A network and mount namespace of the test program's own: loopback alone,
// up, and its own /etc/hosts and /etc/resolv.conf bind-mounted over the
// system's. Nothing can leave it: it has no interface but loopback.
//
// Making it needs root (CAP_SYS_ADMIN), and a process without threads yet:
// call it first in main. CI runs the tests as root; elsewhere the program
// fails, saying so.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace orvanta::test_support {

// Files that a mount needed as its mount point and the machine lacked (a
// fresh chroot has no /etc/hosts): made empty, which the resolver reads as
// it reads a missing file, and taken away when the program that made them
// exits (not a child it forked).
struct MadeMountPoints {
    pid_t maker = 0;
    std::vector<std::string> paths;
};
inline MadeMountPoints& made_mount_points() {
    static MadeMountPoints made;
    return made;
}
inline void remove_made_mount_points() {
    MadeMountPoints& made = made_mount_points();
    if (getpid() != made.maker) return;
    for (const std::string& path : made.paths) {
        umount2(path.c_str(), MNT_DETACH);
        unlink(path.c_str());
    }
}

// Writes `text` to a fresh file and bind-mounts it over `target`.
inline std::string mount_text_over(const char* target, const std::string& text) {
    if (access(target, F_OK) != 0) {
        const int made = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (made < 0) return std::string("cannot make ") + target + " to mount over: " + std::strerror(errno);
        close(made);
        MadeMountPoints& points = made_mount_points();
        if (points.paths.empty()) {
            points.maker = getpid();
            std::atexit(remove_made_mount_points);
        }
        points.paths.emplace_back(target);
    }
    char path[] = "/tmp/orvanta-namespace-XXXXXX";
    const int file = mkstemp(path);
    if (file < 0 || write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return std::string("cannot write the text for ") + target;
    close(file);
    const int mounted = mount(path, target, nullptr, MS_BIND, nullptr);
    const int error = errno;
    unlink(path);
    if (mounted != 0) return std::string("cannot bind-mount ") + target + ": " + std::strerror(error);
    return "";
}

// Makes every mount of this (new) mount namespace private, so that what is
// mounted here stays here. In a chroot whose root is not a mount point the
// kernel refuses that for "/" (EINVAL): the namespace's real root is then
// reached by leaving the chroot, made private, and the chroot entered again
// through a descriptor of its root. All of it happens in the test's own
// namespace; nothing of the machine's mounts changes.
inline std::string make_mounts_private() {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return "";
    if (errno != EINVAL) return std::string("cannot make the mounts private: ") + std::strerror(errno);
    const int chroot_root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char step[] = "/tmp/orvanta-namespace-root-XXXXXX";
    if (chroot_root < 0 || mkdtemp(step) == nullptr)
        return std::string("cannot make the mounts private in this chroot: ") + std::strerror(errno);
    bool left = chroot(step) == 0;
    for (int up = 0; left && up < 4096; ++up) left = chdir("..") == 0;
    left = left && chroot(".") == 0;
    const bool made = left && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const int error = errno;
    const bool back = fchdir(chroot_root) == 0 && chroot(".") == 0 && chdir("/") == 0;
    close(chroot_root);
    rmdir(step);
    if (!back) return "cannot enter the chroot again after making the mounts private";
    if (!made) return std::string("cannot make the mounts private in this chroot: ") + std::strerror(error);
    return "";
}

// An empty string when made; otherwise what failed.
inline std::string enter_own_namespace(const std::string& hosts, const std::string& resolv_conf) {
    if (geteuid() != 0) return "must run as root (CI runs the tests as root) to make a network namespace";
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNET | CLONE_NEWNS) failed: ") + std::strerror(errno) +
               " (a container may need --privileged or CAP_SYS_ADMIN)";
    // Mounts made here stay here.
    if (std::string failed = make_mounts_private(); !failed.empty()) return failed;
    const int control = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (control < 0 || ioctl(control, SIOCGIFFLAGS, &lo) != 0) return "cannot read loopback's flags";
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (ioctl(control, SIOCSIFFLAGS, &lo) != 0) return "cannot bring loopback up";
    close(control);
    if (std::string failed = mount_text_over("/etc/hosts", hosts); !failed.empty()) return failed;
    return mount_text_over("/etc/resolv.conf", resolv_conf);
}

}  // namespace orvanta::test_support
