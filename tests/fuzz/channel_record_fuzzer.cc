// The record reader of a channel: a receiver walks the records that senders published into the
// shared ring. Any process that can open the segment can write those bytes, so the reader must
// stay inside the published part whatever the record headers claim. The fuzzer owns a receiver on
// a private segment, maps the same segment itself, and per input lays the bytes into the ring at
// the receiver's position with a chosen amount published.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipc/channel.h"
#include "ipc/channel_segment.h"

namespace {

struct Fixture {
  std::string name;
  std::unique_ptr<ipc::Channel> receiver;
  ipc::ChannelSegment* segment = nullptr;
  ipc::ReceiverSlot* slot = nullptr;
  uint64_t dirty_offset = 0;  // ring bytes the previous input wrote, cleared before the next
  size_t dirty_size = 0;

  Fixture() {
    name = "/pelorin-fuzz-" + std::to_string(getpid());
    std::string error;
    receiver = ipc::Channel::OpenShm(name, ipc::ChannelMode::kReceiver, &error);
    if (!receiver) {
      std::fprintf(stderr, "cannot open %s: %s\n", name.c_str(), error.c_str());
      std::abort();
    }
    int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    void* map = fd < 0
                    ? MAP_FAILED
                    : mmap(nullptr, ipc::kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) std::abort();
    close(fd);
    segment = static_cast<ipc::ChannelSegment*>(map);
    // The segment is this process's own, so its one active slot is the receiver's. (The slot
    // holds the current machine's process id, which is 0 here: a fuzz run has no machine.)
    int active = 0;
    for (ipc::ReceiverSlot& s : segment->slots) {
      if (s.active) {
        slot = &s;
        ++active;
      }
    }
    if (active != 1) {
      std::fprintf(stderr, "%s has %d active receivers, not 1\n", name.c_str(), active);
      std::abort();
    }
  }

  void Write(uint64_t pos, const uint8_t* data, size_t size) {
    if (size == 0) return;
    const size_t offset = pos % ipc::kRingBytes;
    const size_t first = std::min(size, ipc::kRingBytes - offset);
    std::memcpy(segment->ring() + offset, data, first);
    std::memcpy(segment->ring(), data + first, size - first);
  }

  void ClearDirty() {
    std::vector<uint8_t> zeros(dirty_size);
    Write(dirty_offset, zeros.data(), zeros.size());
    dirty_size = 0;
  }
};

Fixture& GetFixture() {
  static Fixture* fixture = new Fixture();  // the receiver's destructor removes the segment
  static struct Closer {
    ~Closer() { GetFixture().receiver.reset(); }
  } closer;
  return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = GetFixture();
  FuzzedDataProvider provider(data, size);
  // Senders keep positions 8-aligned; the ring offset decides where a record wraps.
  const uint64_t start = provider.ConsumeIntegralInRange<uint64_t>(0, uint64_t{1} << 40) & ~7ull;
  const uint64_t published = provider.ConsumeIntegralInRange<uint64_t>(0, ipc::kRingBytes) & ~7ull;
  const std::vector<uint8_t> ring = provider.ConsumeRemainingBytes<uint8_t>();
  const size_t length = std::min(ring.size(), ipc::kRingBytes);

  f.ClearDirty();
  f.Write(start, ring.data(), length);
  f.dirty_offset = start;
  f.dirty_size = length;
  f.segment->write_pos = start + published;
  f.slot->read_pos = start;
  f.slot->blocked_since_ns = 0;
  f.slot->lost = 0;

  std::string message;
  for (int i = 0; i < 4096; ++i) {
    if (!f.receiver->Receive(&message, std::chrono::milliseconds(0))) break;
    // A receiver past the writer would wait for a position no sender ever reaches again.
    if (f.slot->read_pos > f.segment->write_pos || message.size() > ipc::kMaxMessageBytes) {
      std::fprintf(stderr, "reader at %llu, writer at %llu, message of %zu bytes\n",
                   static_cast<unsigned long long>(f.slot->read_pos),
                   static_cast<unsigned long long>(f.segment->write_pos), message.size());
      std::abort();
    }
  }
  if (f.slot->read_pos > f.segment->write_pos) std::abort();
  return 0;
}
