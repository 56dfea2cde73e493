// The decoder on its queue: packets and events arrive there, in order;
// close() works from the queue and from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "CodecTestUtil.h"
#include "MQTTClient/MQTTDecoder.h"
#include "MQTTClient/MQTTLog.h"
#include "platform/DispatchQueue.h"

using pellix::MQTTDecoder;
using pellix::MQTTDecoderEvent;
using pellix::platform::Bytes;
using pellix::platform::DispatchQueue;
using pellix::test::hex;
using pellix::test::toHex;

namespace {

// Delegate that keeps, under one mutex, each packet as hex text, each event with its error at the
// same index, and whether every callback so far ran on the decoder's queue; onPacket lets a test
// act from inside a packet delivery.
class Recorder : public pellix::MQTTDecoderDelegate {
public:
    void decoder(MQTTDecoder& decoder, std::span<const std::uint8_t> message) override {
        std::lock_guard lock(mutex);
        packets.push_back(toHex(Bytes(message.begin(), message.end())));
        allOnQueue = allOnQueue && decoder.queue()->isCurrent();
        // The hook runs with the mutex still held, so it must not call back into this recorder.
        if (onPacket) onPacket(decoder);
    }
    void decoder(MQTTDecoder& decoder, MQTTDecoderEvent event, pellix::platform::ErrorPtr error) override {
        std::lock_guard lock(mutex);
        events.push_back(event);
        errors.push_back(error);
        allOnQueue = allOnQueue && decoder.queue()->isCurrent();
    }
    std::mutex mutex;
    std::vector<std::string> packets;
    std::vector<MQTTDecoderEvent> events;
    std::vector<pellix::platform::ErrorPtr> errors;
    // Starts true and is only ever ANDed, so one callback off the queue leaves it false for good,
    // while a test with no callbacks still sees true.
    bool allOnQueue = true;
    std::function<void(MQTTDecoder&)> onPacket;
};

class DecoderQueue : public ::testing::Test {
protected:
    void SetUp() override {
        pellix::MQTTLog::setLogLevel(0);
        decoder = MQTTDecoder::create();
        decoder->setQueue(queue);
        decoder->setDelegate(recorder);
    }
    // An empty synchronous block on the serial queue returns only after the work queued before it,
    // so callbacks from earlier decodeMessage calls have run by then.
    void settle() { queue->sync([] {}); }
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("decoder.test");
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<MQTTDecoder> decoder;
};

}  // namespace

TEST(DecoderDefaults, StartsIdleOnTheMainQueue) {
    auto decoder = MQTTDecoder::create();
    EXPECT_EQ(decoder->queue(), DispatchQueue::main());
    EXPECT_EQ(decoder->state(), pellix::MQTTDecoderStateIdle);
}

TEST_F(DecoderQueue, PacketsArriveInOrderOnTheQueue) {
    decoder->open();
    decoder->decodeMessage(hex("D0 00 D0 00"));
    decoder->decodeMessage(hex("30 03 00 01"));
    decoder->decodeMessage(hex("74 40 02 00"));
    decoder->decodeMessage(hex("07"));
    settle();
    // The chunks split packets across calls: "30 03 00 01" waits for "74" to finish a PUBLISH of
    // remaining length 3, and "40 02 00" waits for "07" to finish a PUBACK of length 2; the Header
    // state then means it waits for the next fixed header.
    EXPECT_EQ(recorder->packets, (std::vector<std::string>{"D0 00", "D0 00", "30 03 00 01 74", "40 02 00 07"}));
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_TRUE(recorder->allOnQueue);
    EXPECT_EQ(decoder->state(), pellix::MQTTDecoderStateHeader);
}

TEST_F(DecoderQueue, ChunksWaitUntilOpen) {
    // Fed before open, the chunk is held rather than read, and comes out once open() is called.
    decoder->decodeMessage(hex("D0 00"));
    settle();
    EXPECT_TRUE(recorder->packets.empty());
    EXPECT_EQ(decoder->state(), pellix::MQTTDecoderStateIdle);
    decoder->open();
    settle();
    EXPECT_EQ(recorder->packets, std::vector<std::string>{"D0 00"});
}

TEST_F(DecoderQueue, OversizedLengthIsAProtocolErrorOnce) {
    decoder->open();
    decoder->decodeMessage(hex("D0 00 90 FF FF FF 7F"));  // a SUBACK that large can only be garbage
    decoder->decodeMessage(hex("D0 00"));
    settle();
    // Only the PINGRESP before the bad length is delivered; after the error the second "D0 00" is
    // not read, and the error is reported once.
    EXPECT_EQ(recorder->packets, std::vector<std::string>{"D0 00"});
    ASSERT_EQ(recorder->events.size(), 1u);
    EXPECT_EQ(recorder->events[0], pellix::MQTTDecoderEventProtocolError);
    ASSERT_TRUE(recorder->errors[0]);
    EXPECT_EQ(recorder->errors[0]->domain(), "MQTT");
    EXPECT_EQ(recorder->errors[0]->code(), -7);
    EXPECT_EQ(decoder->state(), pellix::MQTTDecoderStateError);
}

TEST_F(DecoderQueue, CloseFromADelegateCallStopsReadingWithoutDeadlock) {
    recorder->onPacket = [](MQTTDecoder& d) { d.close(); };
    decoder->open();
    decoder->decodeMessage(hex("D0 00 D0 00 D0 00"));
    settle();
    // Closing inside the first delivery stops the other two packets of the same chunk, and
    // settle() returning shows the close did not block on its own queue.
    EXPECT_EQ(recorder->packets.size(), 1u);
}

TEST_F(DecoderQueue, CloseFromAnotherThreadWaitsForTheQueue) {
    decoder->open();
    std::atomic<bool> busyDone{false};
    queue->async([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        busyDone = true;
    });
    // Called from the test thread, close() returns only after the busy block already on the queue
    // has finished.
    decoder->close();
    EXPECT_TRUE(busyDone);
}

TEST_F(DecoderQueue, CloseDropsChunksNotYetRead) {
    decoder->decodeMessage(hex("D0 00"));  // waits: not open yet
    // close() drops the chunk still waiting for open, so reopening delivers only what is fed
    // afterwards.
    decoder->close();
    decoder->open();
    decoder->decodeMessage(hex("C0 00"));
    settle();
    EXPECT_EQ(recorder->packets, std::vector<std::string>{"C0 00"});
}

TEST_F(DecoderQueue, DecoderDroppedByItsDelegateFinishesSafely) {
    std::shared_ptr<MQTTDecoder> held = decoder;
    // The hook drops the last strong reference during the first delivery; the second packet is
    // still delivered and the decoder is freed once decoding ends.
    recorder->onPacket = [&held](MQTTDecoder&) { held.reset(); };
    std::weak_ptr<MQTTDecoder> weak = decoder;
    decoder.reset();
    held->open();
    held->decodeMessage(hex("D0 00 D0 00"));
    settle();
    EXPECT_EQ(recorder->packets.size(), 2u);
    EXPECT_TRUE(weak.expired());
}
