/*
 * Exercises the shared-memory channel: a ring in a named segment that senders write to and that up
 * to kMaxReceivers receivers each read from their own position. Multi-process cases start
 * ipc_test_peer children that receive, send, hold the lock or squat on a name. The tests
 * synchronise with these children by waiting for lines such as "ready" or "locked" on their
 * output. The cases check delivery order, what a receiver sees after joining, recovery from killed
 * or stalled peers and from damaged records, size and receiver limits, and segment removal. They
 * also check that channels opened by name stay inside their namespace and test machine.
 */
#include "ipc/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "ipc/channel_segment.h"
#include "support/child_process.h"
#include "support/test_machine.h"

namespace {

using ipc::Channel;
using ipc::ChannelMode;
using ipc::SendResult;
using pelorin_test::BinPath;
using pelorin_test::ChildProcess;
using std::chrono::milliseconds;

std::string UniqueShmName() {
  // The pid keeps the names used by test programs running at the same time apart, and the counter
  // keeps the tests within one program apart, e.g. "/pelorin-test-4242-0" and then
  // "/pelorin-test-4242-1".
  static std::atomic<int> counter{0};
  return "/pelorin-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

bool ShmExists(const std::string& name) {
  // This is only a probe: a failed open for any reason, not just absence, reports false.
  int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(ChannelTest, ThreeReceiversGetEveryMessageOfTwoSendersInEachSendersOrder) {
  const std::string name = UniqueShmName();
  constexpr int kPerSender = 2000;
  std::vector<std::unique_ptr<ChildProcess>> receivers;
  for (int i = 0; i < 3; ++i) {
    receivers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        BinPath("ipc_test_peer"), "recv", name, std::to_string(2 * kPerSender)}));
    // A receiver sees only messages sent after it opened. Waiting for "ready" before the senders
    // start keeps every receiver from missing the first messages.
    ASSERT_TRUE(receivers.back()->WaitFor("ready", pelorin_test::kLongWait));
  }
  ChildProcess a({BinPath("ipc_test_peer"), "send", name, "a", std::to_string(kPerSender)});
  ChildProcess b({BinPath("ipc_test_peer"), "send", name, "b", std::to_string(kPerSender)});

  for (auto& receiver : receivers) {
    std::map<std::string, int> next;  // sender → next expected sequence number
    for (int i = 0; i < 2 * kPerSender; ++i) {
      std::optional<std::string> line = receiver->ReadLine(pelorin_test::kLongWait);
      ASSERT_TRUE(line) << "message " << i << " missing";
      size_t colon = line->find(':');
      ASSERT_NE(colon, std::string::npos) << *line;
      std::string sender = line->substr(0, colon);
      // Lines come as "sender:sequence". The two senders may interleave freely, but each sender's
      // numbers must arrive as 0, 1, 2 and so on. For example, a:0 b:0 b:1 a:1 passes, while a:1
      // before a:0 fails.
      EXPECT_EQ(std::stoi(line->substr(colon + 1)), next[sender]++) << "out of order: " << *line;
    }
    // With the order check, these counts mean each sender's 2000 messages all arrived exactly once
    // and no other sender name appeared.
    EXPECT_EQ(next["a"], kPerSender);
    EXPECT_EQ(next["b"], kPerSender);
    EXPECT_EQ(receiver->Wait(), 0);
  }
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
}

TEST(ChannelTest, SendWithoutReceiverFailsAtOnce) {
  const std::string name = UniqueShmName();
  auto sender = Channel::OpenShm(name, ChannelMode::kSender);
  ASSERT_TRUE(sender);
  // With a zero wait the send is refused at once because no receiver is registered.
  EXPECT_EQ(sender->Send("x", milliseconds(0)), SendResult::kNoReceiver);
  // The wait allowed for room does not apply: with nobody receiving there is nothing to wait for.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sender->Send("x", pelorin_test::kLongWait), SendResult::kNoReceiver);
  // The bound leaves room for scheduling delays while still catching a send that sat out its wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
}

TEST(ChannelTest, ReceiverGetsOnlyMessagesSentAfterItStarted) {
  const std::string name = UniqueShmName();
  auto sender = Channel::OpenShm(name, ChannelMode::kSender);
  auto early = Channel::OpenShm(name, ChannelMode::kReceiver);
  ASSERT_TRUE(sender && early);
  // Only the early receiver is registered, so "before" is queued for it alone.
  ASSERT_EQ(sender->Send("before", milliseconds(0)), SendResult::kOk);
  auto late = Channel::OpenShm(name, ChannelMode::kReceiver);
  ASSERT_TRUE(late);
  ASSERT_EQ(sender->Send("after", milliseconds(0)), SendResult::kOk);

  std::string message;
  ASSERT_TRUE(early->Receive(&message, pelorin_test::kLongWait));
  EXPECT_EQ(message, "before");
  ASSERT_TRUE(early->Receive(&message, pelorin_test::kLongWait));
  EXPECT_EQ(message, "after");
  ASSERT_TRUE(late->Receive(&message, pelorin_test::kLongWait));
  // The late receiver starts at the write position current when it opened, so "before" is never
  // delivered to it.
  EXPECT_EQ(message, "after");
  EXPECT_FALSE(late->Receive(&message, milliseconds(20)));
  // A failed Receive empties the output string instead of leaving "after" in it.
  EXPECT_EQ(message, "");
}

TEST(ChannelTest, ReceiverKilledMidStreamLeavesChannelUsable) {
  const std::string name = UniqueShmName();
  // Enough traffic to wrap the ring several times: a dead receiver's backlog must not hold it.
  constexpr int kMessages = 400;
  const std::string payload(64 * 1024, 'p');

  auto survivor = Channel::OpenShm(name, ChannelMode::kReceiver);
  ASSERT_TRUE(survivor);
  // The victim is told to expect far more messages than are sent, so it stays registered until it
  // is killed.
  ChildProcess victim({BinPath("ipc_test_peer"), "recv", name, "1000000"});
  ASSERT_TRUE(victim.WaitFor("ready", pelorin_test::kLongWait));
  auto sender = Channel::OpenShm(name, ChannelMode::kSender);
  ASSERT_TRUE(sender);
  // The survivor and the victim are counted; the sender is not.
  EXPECT_EQ(sender->ReceiverCount(), 2);

  std::atomic<int> received{0};
  std::thread reader([&] {
    std::string message;
    // The loop ends once kMessages have arrived or a Receive times out, so a lost message fails
    // the count instead of hanging the reader.
    while (received < kMessages && survivor->Receive(&message, pelorin_test::kLongWait)) {
      if (message.size() == payload.size()) ++received;
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    if (i == kMessages / 4) {
      // Killing the victim a quarter of the way in leaves a registered receiver that will never
      // read again.
      victim.Kill(SIGKILL);
      victim.Wait();
    }
    // Each send may wait for room, and it must still succeed while the dead receiver is
    // registered.
    ASSERT_EQ(sender->Send(payload, pelorin_test::kLongWait), SendResult::kOk) << "message " << i;
  }
  reader.join();
  EXPECT_EQ(received, kMessages);
  // The dead receiver's slot has been reclaimed.
  EXPECT_EQ(sender->ReceiverCount(), 1);
  EXPECT_EQ(survivor->lost_messages(), 0u);
}

TEST(ChannelTest, ProcessKilledHoldingTheLockDoesNotBlockOthers) {
  const std::string name = UniqueShmName();
  auto receiver = Channel::OpenShm(name, ChannelMode::kReceiver);
  ASSERT_TRUE(receiver);
  // The child takes the channel's lock, prints "locked" and is then killed while holding it, so
  // the lock's owner dies without releasing it.
  ChildProcess holder({BinPath("ipc_test_peer"), "lock", name});
  ASSERT_TRUE(holder.WaitFor("locked", pelorin_test::kLongWait));
  std::string message;
  // The receive is already waiting when the holder dies, and it must complete once a send made
  // after the crash goes through.
  std::thread waiting([&] { EXPECT_TRUE(receiver->Receive(&message, pelorin_test::kLongWait)); });
  holder.Kill();
  holder.Wait();
  auto sender = Channel::OpenShm(name, ChannelMode::kSender);
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->Send("after the crash", pelorin_test::kLongWait), SendResult::kOk);
  waiting.join();
  EXPECT_EQ(message, "after the crash");
  // A second round shows the lock keeps working after recovery, not just once.
  EXPECT_EQ(sender->Send("and again", milliseconds(0)), SendResult::kOk);
  ASSERT_TRUE(receiver->Receive(&message, pelorin_test::kLongWait));
  EXPECT_EQ(message, "and again");
}

TEST(ChannelTest, StalledReceiverLosesItsBacklogInsteadOfBlockingOthers) {
  const std::string name = UniqueShmName();
  // The "hold" peer registers as a receiver that does not read, keeping its backlog in the ring.
  ChildProcess stalled({BinPath("ipc_test_peer"), "hold", name});
  ASSERT_TRUE(stalled.WaitFor("ready", pelorin_test::kLongWait));
  auto reader = Channel::OpenShm(name, ChannelMode::kReceiver);
  auto sender = Channel::OpenShm(name, ChannelMode::kSender);
  ASSERT_TRUE(reader && sender);

  const std::string payload(256 * 1024, 's');
  std::atomic<int> received{0};
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    std::string message;
    while (!done) {
      // Short timeouts let the loop notice done soon after the main thread sets it.
      if (reader->Receive(&message, milliseconds(100))) ++received;
    }
  });
  // The ring holds 15 of these; the 16th cannot go in until the stalled receiver is dropped.
  int sent = 0, refused = 0;
  const auto start = std::chrono::steady_clock::now();
  while (sent < 40 && std::chrono::steady_clock::now() - start < milliseconds(20000)) {
    // A zero-wait send returns kNoRoom while the ring is full. The loop retries every 10 ms until
    // 40 sends succeed or 20 s pass.
    SendResult result = sender->Send(payload, milliseconds(0));
    if (result == SendResult::kOk) {
      ++sent;
    } else {
      // Any other refusal, such as kNoReceiver, ends the test here.
      ASSERT_EQ(result, SendResult::kNoRoom);
      ++refused;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  // Forty successful sends, well past the 15 the ring holds, show that the stalled receiver
  // stopped holding the ring.
  EXPECT_EQ(sent, 40);
  EXPECT_GT(refused, 0);  // it was held back for a while, within the stall limit
  const auto wait_start = std::chrono::steady_clock::now();
  // Gives the consumer time to drain what was sent before it is told to stop.
  while (received < sent &&
         std::chrono::steady_clock::now() - wait_start < pelorin_test::kLongWait) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  done = true;
  consumer.join();
  EXPECT_EQ(received, sent);
  // The active reader lost nothing; only the stalled receiver's backlog is dropped.
  EXPECT_EQ(reader->lost_messages(), 0u);
  EXPECT_EQ(sender->ReceiverCount(), 2);  // the stalled one is alive, just behind
  // Gone before the channels close, so that the last of them removes the segment.
  stalled.Kill();
  stalled.Wait();
}

TEST(ChannelTest, SizeLimits) {
  const std::string name = UniqueShmName();
  auto receiver = Channel::OpenShm(name, ChannelMode::kReceiver);
  auto sender = Channel::OpenShm(name, ChannelMode::kSender);
  ASSERT_TRUE(receiver && sender);
  // One byte over kMaxMessageBytes is refused outright and not waited on.
  EXPECT_EQ(sender->Send(std::string(ipc::kMaxMessageBytes + 1, 'x'), pelorin_test::kLongWait),
            SendResult::kTooLarge);
  const std::string largest(ipc::kMaxMessageBytes, 'y');
  // Exactly kMaxMessageBytes fits. The empty message that follows is delivered as a message of its
  // own.
  ASSERT_EQ(sender->Send(largest, pelorin_test::kLongWait), SendResult::kOk);
  ASSERT_EQ(sender->Send("", pelorin_test::kLongWait), SendResult::kOk);
  std::string message;
  ASSERT_TRUE(receiver->Receive(&message, pelorin_test::kLongWait));
  EXPECT_EQ(message, largest);
  ASSERT_TRUE(receiver->Receive(&message, pelorin_test::kLongWait));
  EXPECT_EQ(message, "");
  // A channel opened as a receiver cannot send.
  EXPECT_EQ(receiver->Send("x", pelorin_test::kLongWait), SendResult::kNotSender);
}

TEST(ChannelTest, InterruptEndsAWaitingReceive) {
  auto receiver = Channel::OpenShm(UniqueShmName(), ChannelMode::kReceiver);
  ASSERT_TRUE(receiver);
  std::thread interrupter([&] {
    // The 50 ms delay lets the interrupt arrive while Receive is already waiting.
    std::this_thread::sleep_for(milliseconds(50));
    receiver->Interrupt();
  });
  std::string message;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(receiver->Receive(&message, milliseconds(30000)));
  // Returning long before the 30 s timeout shows that Interrupt ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(10000));
  interrupter.join();
}

TEST(ChannelTest, LastCloseRemovesTheSegment) {
  const std::string name = UniqueShmName();
  {
    auto receiver = Channel::OpenShm(name, ChannelMode::kReceiver);
    ASSERT_TRUE(receiver);
    {
      auto sender = Channel::OpenShm(name, ChannelMode::kSender);
      ASSERT_TRUE(sender);
    }
    EXPECT_TRUE(ShmExists(name));  // still open by the receiver
  }
  // Closing the last channel, here the receiver, unlinks the segment's name.
  EXPECT_FALSE(ShmExists(name));
}

// Another process that can open the segment may publish a record header claiming more bytes than
// it published. The receiver must not move past what was written, or it would wait for a position
// no sender reaches again while every send still reports success.
TEST(ChannelTest, TooManyReceiversIsRefused) {
  const std::string name = UniqueShmName();
  std::vector<std::unique_ptr<Channel>> receivers;
  // Fills every receiver slot the segment has.
  for (int i = 0; i < ipc::kMaxReceivers; ++i) {
    receivers.push_back(Channel::OpenShm(name, ChannelMode::kReceiver));
    ASSERT_TRUE(receivers.back());
  }
  std::string error;
  EXPECT_FALSE(Channel::OpenShm(name, ChannelMode::kReceiver, &error));
  EXPECT_NE(error.find("too many receivers"), std::string::npos) << error;
  receivers.pop_back();  // a freed slot is usable again
  EXPECT_TRUE(Channel::OpenShm(name, ChannelMode::kReceiver));
}

TEST(ChannelTest, DamagedRecordCostsItsBacklogButNotTheReceiver) {
  const std::string name = UniqueShmName();
  auto receiver = Channel::OpenShm(name, ChannelMode::kReceiver);
  auto sender = Channel::OpenShm(name, ChannelMode::kSender);
  ASSERT_TRUE(receiver && sender);
  // The assertion below checks that this one record is all that was written, so the ring begins
  // with its header.
  ASSERT_EQ(sender->Send("damaged", milliseconds(0)), SendResult::kOk);
  {
    // Another open of the segment rewrites the record's size to more than was ever published.
    platform::WinError code;
    auto memory =
        platform::OpenSharedMemoryObject(name, ipc::kSegmentBytes, nullptr, &code, nullptr);
    ASSERT_TRUE(memory);
    auto* segment = reinterpret_cast<ipc::ChannelSegment*>(memory->base());
    ASSERT_EQ(segment->write_pos, ipc::kRecordHeader + 8);
    uint32_t claimed = 4096;
    // The ring's first bytes are the record's size field; 4096 is far more than the 8 bytes
    // published.
    std::memcpy(segment->ring(), &claimed, sizeof(claimed));
  }
  std::string message;
  // The receiver does not wait for bytes past write_pos. It drops the record, counts it as lost,
  // and returns false with an empty message.
  EXPECT_FALSE(receiver->Receive(&message, milliseconds(50)));
  EXPECT_EQ(message, "");
  EXPECT_EQ(receiver->lost_messages(), 1u);
  // The receiver then carries on from the current write position and gets the next message.
  ASSERT_EQ(sender->Send("after", milliseconds(0)), SendResult::kOk);
  ASSERT_TRUE(receiver->Receive(&message, pelorin_test::kLongWait));
  EXPECT_EQ(message, "after");
}

TEST(ChannelTest, LiveProcessHoldingTheLockDelaysSendsAndReceivesOnlyBriefly) {
  const std::string name = UniqueShmName();
  auto receiver = Channel::OpenShm(name, ChannelMode::kReceiver);
  auto sender = Channel::OpenShm(name, ChannelMode::kSender);
  ASSERT_TRUE(receiver && sender);
  ChildProcess holder({BinPath("ipc_test_peer"), "lock", name});
  ASSERT_TRUE(holder.WaitFor("locked", pelorin_test::kLongWait));

  // Run where a wait without a bound cannot hang the test: the holder's death ends it.
  auto send = std::async(std::launch::async, [&] { return sender->Send("x", milliseconds(0)); });
  auto receive = std::async(std::launch::async, [&] {
    std::string message;
    return receiver->Receive(&message, milliseconds(0));
  });
  // Both futures are checked while the holder is still alive, so a return within the bound comes
  // from the channel's own bounded wait for the lock, not from the holder's death.
  const bool send_returned = send.wait_for(pelorin_test::kLongWait) == std::future_status::ready;
  const bool receive_returned =
      receive.wait_for(pelorin_test::kLongWait) == std::future_status::ready;
  holder.Kill();
  holder.Wait();
  ASSERT_TRUE(send_returned);
  ASSERT_TRUE(receive_returned);
  // A send that cannot take the lock reports kBusy; the failed receive is the matching result on
  // the other side.
  EXPECT_EQ(send.get(), SendResult::kBusy);
  EXPECT_FALSE(receive.get());
  // Once the holder is dead, the lock is recovered and sends succeed again.
  EXPECT_EQ(sender->Send("after", milliseconds(0)), SendResult::kOk);
}

// --- channels of a machine ----------------------------------------------------------------------

// A segment that another user made first, or that others may read and write, lets its maker
// read and forge our messages: refuse it whichever side opens.
TEST(MachineChannelTest, SegmentsNotOursAloneAreRefused) {
  pelorin_test::TestMachine machine;
  // The TestMachine becomes the current machine, so this name and Channel::Open below both resolve
  // through it.
  const std::string object =
      machine.machine().SharedMemoryName(platform::Namespace::kLocal, "Probe");
  // Each case gives the owner uid and permission bits the squatter sets on the segment, and text
  // the refusal error must contain.
  struct Case {
    const char* what;
    const char* uid;
    const char* mode;
    const char* fault;
  } cases[] = {
      {"made by another user", "65534", "600", "belongs to uid 65534"},
      {"readable and writable by all", "0", "666", "wider than 0600"},
      {"readable by the group", "0", "640", "wider than 0600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Making a segment owned by uid 65534 needs root. Other runs skip that case here and report
    // the skip after the loop, so the remaining cases still run.
    if (std::string(c.uid) != "0" && geteuid() != 0) continue;  // reported as a skip below
    {
      ChildProcess squatter({BinPath("ipc_test_peer"), "squat", "local", "Probe", c.uid, c.mode});
      ASSERT_TRUE(squatter.WaitFor("ready", pelorin_test::kLongWait));
      for (ChannelMode mode : {ChannelMode::kSender, ChannelMode::kReceiver}) {
        std::string error;
        // Opening as a sender and as a receiver must both be refused.
        EXPECT_FALSE(Channel::Open(platform::Namespace::kLocal, "Probe", mode, &error));
        EXPECT_NE(error.find(c.fault), std::string::npos) << error;
      }
      // A refused open leaves the squatter's segment in place.
      EXPECT_TRUE(ShmExists(object));  // left to its maker
    }
    shm_unlink(object.c_str());  // the killed squatter never closed it
  }
  if (geteuid() != 0) GTEST_SKIP() << "the foreign-owner case needs root";
}

// A process killed while it has a channel open never closes it; the segment must still go with
// the machine, or every test run leaves segments behind.
TEST(MachineChannelTest, SegmentsOfAMachineGoWithIt) {
  std::string prefix;
  {
    pelorin_test::TestMachine machine;
    const std::string object =
        machine.machine().SharedMemoryName(platform::Namespace::kLocal, "Probe");
    // substr(1, …) drops the leading slash, and the length rfind("-l-") keeps everything up to the
    // hyphen before "l-". For example, "/pelorin-abc-l-Probe" gives "pelorin-abc-".
    prefix = object.substr(1, object.rfind("-l-"));  // "pelorin-<root hash>-"
    ChildProcess receiver({BinPath("ipc_test_peer"), "recv-ns", "local", "Probe", "1"});
    ASSERT_TRUE(receiver.WaitFor("ready", pelorin_test::kLongWait));
    // The receiver is killed instead of being left to exit, so its channel is never closed and the
    // segment stays behind, as the assertion below confirms.
    receiver.Kill();
    receiver.Wait();
    ASSERT_TRUE(ShmExists(object));
  }
  // After the machine is destroyed, no entry in /dev/shm may start with its prefix.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    EXPECT_NE(entry.path().filename().string().rfind(prefix, 0), 0u) << entry.path();
  }
}

TEST(MachineChannelTest, GlobalAndLocalChannelsOfOneNameAreDistinct) {
  pelorin_test::TestMachine machine;
  // Two receivers use the same name in the two namespaces, and each expects exactly one message.
  ChildProcess global({BinPath("ipc_test_peer"), "recv-ns", "global", "Probe", "1"});
  ChildProcess local({BinPath("ipc_test_peer"), "recv-ns", "local", "Probe", "1"});
  ASSERT_TRUE(global.WaitFor("ready", pelorin_test::kLongWait));
  ASSERT_TRUE(local.WaitFor("ready", pelorin_test::kLongWait));

  auto to_global = Channel::Open(platform::Namespace::kGlobal, "Probe", ChannelMode::kSender);
  auto to_local = Channel::Open(platform::Namespace::kLocal, "Probe", ChannelMode::kSender);
  ASSERT_TRUE(to_global && to_local);
  // Only the global receiver is counted, so the two namespaces lead to different segments.
  EXPECT_EQ(to_global->ReceiverCount(), 1);
  ASSERT_EQ(to_global->Send("for global", milliseconds(0)), SendResult::kOk);
  ASSERT_EQ(to_local->Send("for local", milliseconds(0)), SendResult::kOk);
  // Each child prints only the message sent to its own namespace.
  EXPECT_EQ(global.ReadLine(pelorin_test::kLongWait), "for global");
  EXPECT_EQ(local.ReadLine(pelorin_test::kLongWait), "for local");
  EXPECT_EQ(global.Wait(), 0);
  EXPECT_EQ(local.Wait(), 0);
}

TEST(MachineChannelTest, TwoMachinesNeverSeeEachOthersMessages) {
  auto first = std::make_unique<pelorin_test::TestMachine>();
  ChildProcess receiver_a({BinPath("ipc_test_peer"), "recv-ns", "local", "Probe", "1"});
  ASSERT_TRUE(receiver_a.WaitFor("ready", pelorin_test::kLongWait));
  {
    pelorin_test::TestMachine second;  // current machine and PELORIN_MACHINE now name the second
    auto sender = Channel::Open(platform::Namespace::kLocal, "Probe", ChannelMode::kSender);
    ASSERT_TRUE(sender);
    // The first machine's receiver is not visible from the second, so the send finds no receiver.
    EXPECT_EQ(sender->Send("from the second machine", milliseconds(0)), SendResult::kNoReceiver);
    ChildProcess receiver_b({BinPath("ipc_test_peer"), "recv-ns", "local", "Probe", "1"});
    ASSERT_TRUE(receiver_b.WaitFor("ready", pelorin_test::kLongWait));
    // A receiver started within the second machine is reached by the same sender.
    ASSERT_EQ(sender->Send("second", milliseconds(0)), SendResult::kOk);
    EXPECT_EQ(receiver_b.ReadLine(pelorin_test::kLongWait), "second");
  }
  // Once the second machine is destroyed, the same name leads back to the first machine's segment.
  auto sender = Channel::Open(platform::Namespace::kLocal, "Probe", ChannelMode::kSender);
  ASSERT_TRUE(sender);
  ASSERT_EQ(sender->Send("first", milliseconds(0)), SendResult::kOk);
  EXPECT_EQ(receiver_a.ReadLine(pelorin_test::kLongWait), "first");  // not "second"
  EXPECT_EQ(receiver_a.Wait(), 0);
}

}  // namespace
