#include "windows/process_changes.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <random>

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace tolvane::win {

namespace {

// The inode numbers of the initial pid and user namespaces (PROC_PID_INIT_INO, PROC_USER_INIT_INO).
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCU;
constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDU;

// More events than this in one take() count as lost: a flood of process starts must not keep the caller
// reading forever, and a walk costs at most one read per process.
constexpr int kMostEventsPerTake = 65536;

// One process event from the kernel, or nothing for anything else (a message from another sender, a
// short or foreign message). The event is copied out whole, zero-filled beyond what was sent.
std::optional<proc_event> parse(const nlmsghdr* h, const sockaddr_nl& from) {
  if (from.nl_pid != 0) return std::nullopt;
  if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP) return std::nullopt;
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg))) return std::nullopt;
  const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(h));
  if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) return std::nullopt;
  if (size_t(message->len) > h->nlmsg_len - NLMSG_LENGTH(sizeof(cn_msg))) return std::nullopt;
  // Every event carries at least its kind, CPU, time and the ids of one process.
  if (message->len < offsetof(proc_event, event_data) + 2 * sizeof(__kernel_pid_t)) return std::nullopt;
  proc_event event{};
  std::memcpy(&event, message->data, std::min<size_t>(message->len, sizeof event));
  return event;
}

// Reads one datagram; its length, 0 when none is waiting, or -1 with errno.
ssize_t receive(int fd, char* buf, size_t size, sockaddr_nl& from) {
  for (;;) {
    socklen_t from_size = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

// Asks the kernel to start or stop sending the events to this socket.
bool request(int fd, proc_cn_mcast_op op, std::uint32_t ack) {
  // A netlink header, a connector message and the operation, back to back.
  alignas(nlmsghdr) char message[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(message);
  header->nlmsg_len = sizeof message;
  header->nlmsg_type = NLMSG_DONE;
  auto* cn = static_cast<cn_msg*>(NLMSG_DATA(header));
  cn->id.idx = CN_IDX_PROC;
  cn->id.val = CN_VAL_PROC;
  cn->ack = ack;
  cn->len = sizeof(proc_cn_mcast_op);
  std::memcpy(cn->data, &op, sizeof op);
  return ::send(fd, message, sizeof message, 0) == ssize_t(sizeof message);
}

}  // namespace

ProcessChanges::~ProcessChanges() {
  // Kernels that count listeners for all sockets together would otherwise count this one for good.
  if (fd_) (void)request(fd_.get(), PROC_CN_MCAST_IGNORE, 0);
}

Result<std::unique_ptr<ProcessChanges>> ProcessChanges::open(int receive_buffer) {
  struct stat pid_ns {};
  struct stat user_ns {};
  if (::stat("/proc/self/ns/pid", &pid_ns) != 0 || ::stat("/proc/self/ns/user", &user_ns) != 0 ||
      pid_ns.st_ino != kInitialPidNamespace || user_ns.st_ino != kInitialUserNamespace)
    return fail(Error(ErrorKind::Unsupported, "process events need the initial namespaces"));
  UniqueFd fd(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  if (!fd) return fail(Error::from_errno(errno, "open the process events"));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail(Error::from_errno(errno, "subscribe to the process events"));

  // The kernel answers the subscription with ack + 1 (its sequence numbers are its own), to every
  // listener: a value of our own picks out our answer.
  const std::uint32_t ack = std::random_device{}() | 1u;
  if (!request(fd.get(), PROC_CN_MCAST_LISTEN, ack))
    return fail(Error::from_errno(errno, "subscribe to the process events"));

  // The answer is queued before send() returns; the deadline only covers a kernel slow to give it, and
  // other listeners' traffic cannot keep us here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  alignas(nlmsghdr) char buf[8192];
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    sockaddr_nl from{};
    ssize_t n = receive(fd.get(), buf, sizeof buf, from);
    if (n < 0) {
      // Other listeners' events filled the queue and the answer may be lost with them: ask again.
      if (errno == ENOBUFS && request(fd.get(), PROC_CN_MCAST_LISTEN, ack)) continue;
      return fail(Error::from_errno(errno, "subscribe to the process events"));
    }
    if (n == 0) {
      pollfd p{fd.get(), POLLIN, 0};
      (void)::poll(&p, 1, int(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
      continue;
    }
    int len = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      auto event = parse(h, from);
      if (!event || event->what != proc_event::PROC_EVENT_NONE) continue;
      if (static_cast<const cn_msg*>(NLMSG_DATA(h))->ack != ack + 1) continue;
      if (event->event_data.ack.err != 0)
        return fail(Error::from_errno(int(event->event_data.ack.err), "subscribe to the process events"));
      // Sized only now, so that a small queue cannot lose the answer.
      if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0)
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
      return std::unique_ptr<ProcessChanges>(new ProcessChanges(std::move(fd)));
    }
  }
  return fail(Error(ErrorKind::Unavailable, "the kernel did not confirm the process events"));
}

Result<std::vector<std::uint32_t>> ProcessChanges::take() {
  // Many datagrams per call: on a busy machine the reads, not the events, would cost the most. An event's
  // datagram is under 100 bytes; a longer one is cut and skipped.
  constexpr int kBatch = 64;
  constexpr size_t kSlot = 512;
  alignas(nlmsghdr) char slots[kBatch][kSlot];
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_nl, kBatch> senders{};
  std::array<mmsghdr, kBatch> headers{};
  std::vector<std::uint32_t> changed;
  bool lost = false;
  for (int events = 0;;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {slots[i], kSlot};
      headers[i] = {};
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &senders[i];
      headers[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
    int received = ::recvmmsg(fd_.get(), headers.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (received < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // The queue overflowed; what is still queued is read off, so the next take starts afresh.
      if (errno == ENOBUFS) {
        lost = true;
        continue;
      }
      return fail(Error::from_errno(errno, "read the process events"));
    }
    for (int i = 0; i < received; ++i) {
      if (headers[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      const char* buf = slots[i];
      const sockaddr_nl& from = senders[i];
      int len = int(headers[i].msg_len);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        auto event = parse(h, from);
        if (!event) continue;
        if (++events > kMostEventsPerTake)
          return fail(Error(ErrorKind::Unavailable, "too many process events"));
        const auto& d = event->event_data;
        // Threads other than the first do not change what a process is called.
        switch (event->what) {
          case proc_event::PROC_EVENT_FORK:
            if (d.fork.child_pid == d.fork.child_tgid) changed.push_back(std::uint32_t(d.fork.child_tgid));
            break;
          case proc_event::PROC_EVENT_EXEC:
            changed.push_back(std::uint32_t(d.exec.process_tgid));
            break;
          case proc_event::PROC_EVENT_COMM:
            if (d.comm.process_pid == d.comm.process_tgid)
              changed.push_back(std::uint32_t(d.comm.process_tgid));
            break;
          case proc_event::PROC_EVENT_EXIT:
            if (d.exit.process_pid == d.exit.process_tgid)
              changed.push_back(std::uint32_t(d.exit.process_tgid));
            break;
          default:
            break;
        }
      }
    }
    // No early end on a short batch: an overflow met after the first datagram is reported by the next call.
  }
  if (lost) return fail(Error(ErrorKind::Unavailable, "process events were lost"));
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

}  // namespace tolvane::win
