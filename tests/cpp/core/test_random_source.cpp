/*
 * Pins down the random source from its block function up to the distributions built on it. Known
 * keystreams fix the exact word order, and later tests compare two sources with equal seeds: one
 * runs the operation under test while the other draws plain words or single values, so equal next
 * words prove that both consumed the same amount. Statistical tests use fixed seeds, which makes
 * their outcome repeatable.
 */
#include "core/random_source.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"

namespace vantrel {
namespace {

using Block = std::array<std::uint32_t, 16>;

// Fills state words 0 to 3, ahead of the eight key words and the four counter and nonce words.
constexpr std::uint32_t SIGMA[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

// 64 bytes written as hex digits (whitespace ignored) -> 16 little-endian words.
Block words_from_hex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(bytes.size(), 64u);
    Block words{};
    // The first byte of each group of four becomes the lowest: 76 b8 e0 ad gives 0xade0b876.
    for (std::size_t w = 0; w < 16; ++w)
        for (std::size_t b = 0; b < 4; ++b) words[w] |= std::uint32_t(bytes[4 * w + b]) << (8 * b);
    return words;
}

// Lays out the sixteen input words: constants in 0 to 3, key in 4 to 11, then the last four as
// given. They are separate arguments so that the caller decides how counter and nonce share them;
// the RFC 8439 cases use w12 as a 32-bit counter and the rest as the nonce.
Block state_for(const std::array<std::uint32_t, 8>& key, std::uint32_t w12, std::uint32_t w13,
                std::uint32_t w14, std::uint32_t w15) {
    Block state{};
    for (int i = 0; i < 4; ++i) state[i] = SIGMA[i];
    for (int i = 0; i < 8; ++i) state[4 + i] = key[i];
    state[12] = w12;
    state[13] = w13;
    state[14] = w14;
    state[15] = w15;
    return state;
}

Block run_block(const Block& state, int rounds) {
    Block out{};
    chacha_block(state.data(), out.data(), rounds);
    return out;
}

// ---- ChaCha block function against the published 20-round vectors ----

TEST(ChachaBlock, Rfc8439BlockFunctionVector) {
    // Key 00 01 .. 1f, block count 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
    const std::array<std::uint32_t, 8> key = {0x03020100u, 0x07060504u, 0x0b0a0908u, 0x0f0e0d0cu,
                                              0x13121110u, 0x17161514u, 0x1b1a1918u, 0x1f1e1d1cu};
    // The nonce bytes are read as little-endian words too, so 00:00:00:09 becomes 0x09000000.
    const Block state = state_for(key, 0x00000001u, 0x09000000u, 0x4a000000u, 0x00000000u);
    const Block expected = {0xe4e7f110u, 0x15593bd1u, 0x1fdd0f50u, 0xc47120a3u, 0xc7f4d1c7u, 0x0368c033u,
                            0x9aaa2204u, 0x4e6cd4c3u, 0x466482d2u, 0x09aa9f07u, 0x05d7c214u, 0xa2028bd9u,
                            0xd19c12b5u, 0xb94e16deu, 0xe883d0cbu, 0x4e3c50a2u};
    EXPECT_EQ(run_block(state, 20), expected);
}

TEST(ChachaBlock, Rfc8439ZeroKeyKeystreamVectors) {
    const std::array<std::uint32_t, 8> zero_key{};
    struct Case {
        std::uint32_t counter;
        const char* keystream;
    };
    const Case cases[] = {
        {0, "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
        {1, "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
            "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter);
        EXPECT_EQ(run_block(state_for(zero_key, c.counter, 0, 0, 0), 20), words_from_hex(c.keystream));
    }
}

TEST(ChachaBlock, RejectsRoundCountsThatAreNotPositiveAndEven) {
    const Block state{};
    Block out{};
    // ChaCha rounds run in pairs, a column round and a diagonal round, so 7 cannot be split into
    // pairs, while 0 and -2 would do no rounds.
    for (int rounds : {0, -2, 7}) EXPECT_THROW(chacha_block(state.data(), out.data(), rounds), Fault) << rounds;
}

// ---- the generator's stream ----

// Keystream of a 12-round ChaCha with a zero key, a zero 64-bit nonce and the 64-bit block
// counter from 0: the first two blocks of test case TC1 in the published ChaCha test vectors
// (draft-strombergson-chacha-test-vectors, 256-bit key, 12 rounds).
constexpr const char* ZERO_KEY_STREAM[2] = {
    "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
    "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be",
    "0bd58841203e74fe86fc71338ce0173dc628ebb719bdcbcc151585214cc089b4"
    "42258dcda14cf111c602b8971b8cc843e91e46ca905151c02744a6b017e69316",
};

TEST(RandomSourceStream, ZeroKeyGivesThePublishedTwelveRoundKeystream) {
    RandomSource source(std::array<std::uint32_t, 8>{});
    // The second block is needed to see the counter step from 0 to 1 when the seventeenth word is
    // drawn.
    for (int block = 0; block < 2; ++block) {
        const Block expected = words_from_hex(ZERO_KEY_STREAM[block]);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(source.next_u32(), expected[i]) << block << ":" << i;
    }
}

TEST(RandomSourceStream, KeyWordsAndBlockCounterTakeTheirPlaces) {
    // Key bytes 00 01 .. 1f (the words of the RFC 8439 key), blocks 0, 1 and 2; keystreams
    // computed by a separate Python implementation of the block function that reproduces
    // the RFC 8439 20-round vectors, run with 12 rounds.
    const std::array<std::uint32_t, 8> key = {0x03020100u, 0x07060504u, 0x0b0a0908u, 0x0f0e0d0cu,
                                              0x13121110u, 0x17161514u, 0x1b1a1918u, 0x1f1e1d1cu};
    const char* const stream[3] = {
        "f231f9ffd17ac65e4405f325d7e940aa4913601fc2be46bce9c3cac3d91a1a36"
        "5940b308c2857c9f29d6e2548528d49a612b1b0ae6765d16e585aefb46368879",
        "6cfa9aa0833b72e0db5c15523dd18346358e0ceb2e1b6448049d30327eee8516"
        "22c65ea358aab7d50d49d2d9151bebc0d9d4261f48cc6c657f8a2b3ce7e08f88",
        "fe769153ca48a6f44c778ee379c8783d035da5d9969d22db0209962b74d41715"
        "b335ddd9bc9c6d374448c3be176d97871118fef03017bf1702201e35cccdf041",
    };
    RandomSource source(key);
    // The key words all differ, so swapping two of them would change the output, and three blocks
    // show two steps of the counter.
    for (int block = 0; block < 3; ++block) {
        const Block expected = words_from_hex(stream[block]);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(source.next_u32(), expected[i]) << block << ":" << i;
    }
}

TEST(RandomSourceStream, WideDrawsReadTheKeystreamAsLittleEndianWords) {
    // After one 32-bit draw, every 64-bit draw is the next eight keystream bytes read as a
    // little-endian integer; the eighth straddles the two blocks.
    std::vector<std::uint8_t> bytes;
    for (const char* block : ZERO_KEY_STREAM) {
        for (const std::uint32_t word : words_from_hex(block)) {
            // Undoes the word packing of words_from_hex, giving the keystream back as bytes so
            // that reads can start at offsets that are not word aligned to eight.
            for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
        }
    }
    auto little_endian_at = [&](std::size_t offset) {
        std::uint64_t value = 0;
        // Runs from the highest byte down, so the byte at the offset itself ends up in the lowest
        // eight bits.
        for (int b = 7; b >= 0; --b) value = (value << 8) | bytes[offset + static_cast<std::size_t>(b)];
        return value;
    };
    // Checks the helper against a hand-reversed value before the other expectations rely on it.
    ASSERT_EQ(little_endian_at(0), 0x53f955076a9af49bull);  // the first eight bytes, reversed

    RandomSource member = RandomSource(std::array<std::uint32_t, 8>{});
    // A second source with the same key, because each draw moves its source on; the member and the
    // free function must read the same words.
    RandomSource free_function = RandomSource(std::array<std::uint32_t, 8>{});
    member.next_u32();
    free_function.next_u32();
    // Fifteen draws read bytes 4 to 123 of the 128 available; a sixteenth would run past the
    // table.
    for (std::size_t i = 0; i < 15; ++i) {
        const std::uint64_t expected = little_endian_at(4 + 8 * i);
        EXPECT_EQ(member.next_u64(), expected) << i;
        EXPECT_EQ(next_u64(free_function), expected) << i;
    }
}

TEST(SeededSource, KeyIsThePcg32ExpansionOfTheSeed) {
    // Keys computed independently from the PCG32 XSH-RR recurrence.
    struct Case {
        std::uint64_t seed;
        std::array<std::uint32_t, 8> key;
    };
    const Case cases[] = {
        {0, {0xf973f2ecu, 0x45cdb581u, 0x7346f087u, 0xad6cad06u, 0xe3a3d0d0u, 0x67e71733u, 0x72ea9bf2u,
             0xfe7d8ad7u}},
        {0x0123456789abcdefull,
         {0x0a076a95u, 0x50bb0597u, 0x63c3fda8u, 0x3ec320b8u, 0x0a7508c8u, 0x5f886555u, 0x47e445b4u,
          0xece25c0fu}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        RandomSource seeded = seeded_source(c.seed);
        RandomSource keyed(c.key);
        // Forty words span three blocks, so a wrong block counter after seeding would show as well
        // as a wrong key.
        for (int i = 0; i < 40; ++i) ASSERT_EQ(seeded.next_u32(), keyed.next_u32()) << i;
    }
}

TEST(SeededSource, SameSeedSameStreamOtherSeedOtherStream) {
    auto first_words = [](std::uint64_t seed) {
        RandomSource source = seeded_source(seed);
        std::vector<std::uint32_t> words(100);
        for (auto& w : words) w = source.next_u32();
        return words;
    };
    EXPECT_EQ(first_words(42), first_words(42));
    EXPECT_NE(first_words(42), first_words(43));
    EXPECT_NE(first_words(0), first_words(1));
    // Seeds 0 and 2^63 differ only in the top bit, so a seed cut to 32 bits would give equal
    // streams here.
    EXPECT_NE(first_words(0), first_words(std::uint64_t(1) << 63));
}

// ---- thread sources ----

TEST(ThreadSource, OneSourcePerThreadContinuingItsStream) {
    RandomSource& a = thread_source();
    RandomSource& b = thread_source();
    // Both calls must yield the same object; a fresh source per call would restart or break the
    // stream.
    EXPECT_EQ(&a, &b);
    const std::uint64_t first = entropy_seed();
    const std::uint64_t second = entropy_seed();
    EXPECT_NE(first, second);
}

TEST(ThreadSource, TwoThreadsDrawUnrelatedStreams) {
    std::array<std::vector<std::uint64_t>, 2> draws;
    std::array<const RandomSource*, 2> addresses{};
    auto work = [&](int t) {
        // Each thread writes only the array elements of its own index, so no lock is needed, and
        // the results are read after both joins.
        addresses[t] = &thread_source();
        for (int i = 0; i < 4; ++i) draws[t].push_back(thread_source().next_u64());
    };
    std::thread one(work, 0);
    std::thread two(work, 1);
    one.join();
    two.join();
    EXPECT_NE(draws[0], draws[1]);
    // Compared with the calling thread's source, which is alive throughout. The two workers'
    // addresses are not compared with each other, because the first may have ended before the
    // second starts and its storage could be used again.
    EXPECT_NE(addresses[0], &thread_source());
}

// ---- uniform_f32_inclusive ----

TEST(UniformF32Inclusive, DegenerateIntervalReturnsItsBound) {
    RandomSource source = seeded_source(3);
    for (float x : {0.0f, -0.0f, 1.5f, -7.25f, std::numeric_limits<float>::max(),
                    std::numeric_limits<float>::denorm_min()}) {
        const float got = uniform_f32_inclusive(source, x, x);
        EXPECT_EQ(got, x);
        // Needed beside the equality check because 0.0f == -0.0f is true, so a lost sign would
        // otherwise pass.
        EXPECT_EQ(std::signbit(got), std::signbit(x));
    }
}

TEST(UniformF32Inclusive, UnitIntervalStaysInsideAndReachesBothEnds) {
    // Seeds found by search: the first word's top 24 bits are all set / all clear,
    // the extreme draws of the mapping.
    RandomSource top_probe = seeded_source(11242479);
    // Proves on a separate source that the seed still gives the extreme word, since looking at the
    // word consumes it. If the seeding changed, this stops the test rather than letting the
    // endpoint check run on an ordinary draw.
    ASSERT_EQ(top_probe.next_u32() >> 8, 0xFFFFFFu);
    RandomSource top = seeded_source(11242479);
    EXPECT_EQ(uniform_f32_inclusive(top, 0.0f, 1.0f), 1.0f);

    RandomSource bottom_probe = seeded_source(8215248);
    ASSERT_EQ(bottom_probe.next_u32() >> 8, 0u);
    RandomSource bottom = seeded_source(8215248);
    EXPECT_EQ(uniform_f32_inclusive(bottom, 0.0f, 1.0f), 0.0f);

    // The same extremes on a wide interval whose endpoints are not exact in the mapping.
    RandomSource wide_top = seeded_source(11242479);
    EXPECT_EQ(uniform_f32_inclusive(wide_top, -1.5e38f, 1.5e38f), 1.5e38f);
    RandomSource wide_bottom = seeded_source(8215248);
    EXPECT_EQ(uniform_f32_inclusive(wide_bottom, -1.5e38f, 1.5e38f), -1.5e38f);

    // With the ends pinned above, an ordinary stream now checks the bounds on every draw and the
    // mean over the whole run.
    RandomSource source = seeded_source(5);
    double sum = 0.0;
    const int draws = 200000;
    for (int i = 0; i < draws; ++i) {
        const float x = uniform_f32_inclusive(source, 0.0f, 1.0f);
        ASSERT_GE(x, 0.0f);
        ASSERT_LE(x, 1.0f);
        sum += x;
    }
    // Standard error of the mean is about 0.00065.
    EXPECT_NEAR(sum / draws, 0.5, 0.005);
}

TEST(UniformF32Inclusive, NarrowAndOffsetIntervalsStayInside) {
    struct Case {
        float lo, hi;
    };
    // Chosen for rounding trouble: neighbouring floats with nothing between them, a lower bound
    // that vanishes beside the width, an interval at 100 only 128 float steps wide, and one
    // holding just the smallest subnormals and zero.
    const Case cases[] = {
        {1.0f, std::nextafter(1.0f, 2.0f)},
        {-1.0e-30f, 1.0e30f},
        {-5.0f, -4.0f},
        {100.0f, 100.0f + 1.0f / 1024.0f},
        {-std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::denorm_min()},
    };
    RandomSource source = seeded_source(9);
    for (const Case& c : cases) {
        for (int i = 0; i < 20000; ++i) {
            const float x = uniform_f32_inclusive(source, c.lo, c.hi);
            ASSERT_GE(x, c.lo) << c.lo << " " << c.hi;
            ASSERT_LE(x, c.hi) << c.lo << " " << c.hi;
        }
    }
}

// Fixed consumption lets a caller work out where a later value's word lies without drawing the
// earlier ones. Intervals of zero width must take a word as well, although their result is known
// beforehand.
TEST(UniformF32Inclusive, EveryDrawUsesOneWordWhateverTheInterval) {
    struct Case {
        float lo, hi;
    };
    const Case cases[] = {{0.0f, 1.0f}, {2.0f, 2.0f}, {-1.0e30f, 1.0e30f}, {0.0f, 1.0e-40f}, {-3.0f, -3.0f}};
    RandomSource drawn = seeded_source(11);
    RandomSource counted = seeded_source(11);
    // Seven rounds of five cases use 35 words, so the comparison also runs across block
    // boundaries.
    for (int round = 0; round < 7; ++round) {
        for (const Case& c : cases) {
            uniform_f32_inclusive(drawn, c.lo, c.hi);
            counted.next_u32();
        }
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(drawn.next_u32(), counted.next_u32());
}

TEST(UniformF32Inclusive, BadIntervalsFault) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    struct Case {
        float lo, hi;
    };
    // Equal bounds are no excuse for infinity or NaN, so {inf, inf} must fault even though a
    // finite pair of equal bounds is accepted. With {-big, big} both bounds are finite but their
    // difference is not.
    const Case cases[] = {
        {1.0f, 0.0f}, {nan, 1.0f}, {0.0f, nan}, {nan, nan}, {0.0f, inf}, {-inf, 0.0f}, {-inf, inf},
        {inf, inf},   {-big, big},  // width overflows single precision
    };
    RandomSource source = seeded_source(1);
    for (const Case& c : cases) EXPECT_THROW(uniform_f32_inclusive(source, c.lo, c.hi), Fault) << c.lo << " " << c.hi;
}

// ---- drawing a run of words at once ----

TEST(RandomSourceStream, WordsAtAndSkipFollowTheOneByOneStream) {
    struct Case {
        std::uint64_t drawn, count;  // words drawn one by one first, then in one run
    };
    // Placed around the 16-word block: {3, 13} uses up exactly the rest of a block, {3, 14} goes
    // one word further, {15, 17} takes a last word plus a whole block, and {16, 40} starts on a
    // boundary. {0, 0} asks for nothing.
    const Case cases[] = {{0, 0}, {0, 5}, {0, 16}, {3, 13}, {3, 14}, {15, 17}, {16, 40}, {7, 1000}};
    for (const Case& c : cases) {
        RandomSource single = seeded_source(99);
        RandomSource run = seeded_source(99);
        for (std::uint64_t w = 0; w < c.drawn; ++w) {
            single.next_u32();
            run.next_u32();
        }
        EXPECT_EQ(run.position(), c.drawn);
        std::vector<std::uint32_t> words(c.count);
        // Reads ahead without moving the source. If it did move, the position after the skip below
        // would be drawn + 2 * count instead of drawn + count.
        run.words_at(run.position(), words.data(), c.count);
        for (std::uint64_t w = 0; w < c.count; ++w)
            ASSERT_EQ(words[w], single.next_u32()) << c.drawn << "+" << w;
        run.skip(c.count);
        EXPECT_EQ(run.position(), c.drawn + c.count);
        // Thirty-three words reach into at least three blocks wherever they start, so both the
        // rest of the current block after the skip and the refills that follow are compared.
        for (int w = 0; w < 33; ++w) EXPECT_EQ(run.next_u32(), single.next_u32()) << c.drawn << "," << c.count;
    }
}

// ---- uniform_in_box ----

TEST(UniformInBox, DrawsPointByPointAndColumnByColumn) {
    const float mins[2] = {-1.0f, 10.0f};
    const float maxs[2] = {2.0f, 20.0f};
    RandomSource boxed = seeded_source(17);
    RandomSource single = seeded_source(17);
    const std::vector<float> values = uniform_in_box(boxed, 3, 2, mins, maxs);
    ASSERT_EQ(values.size(), 6u);
    // Fixes the layout and the draw order together: the point is the outer loop and the column the
    // inner one, so value p * 2 + j is also draw number p * 2 + j.
    for (std::size_t p = 0; p < 3; ++p)
        for (std::size_t j = 0; j < 2; ++j)
            EXPECT_EQ(values[p * 2 + j], uniform_f32_inclusive(single, mins[j], maxs[j])) << p << "," << j;
    // Equal next words show that the six values took exactly six words.
    EXPECT_EQ(boxed.next_u32(), single.next_u32());
}

// Value (p, j) depends only on the word at already + p * d + j, which is what lets tasks fill
// separate parts. With already = 5, point 2 and column 3 use word 5 + 14 + 3 = 22. The constant
// second column must keep its word, or later columns would shift.
TEST(UniformInBox, ParallelDrawsTheSameValuesAndLeavesTheSameState) {
    // Enough values for the pool to split them, from a source already inside a block.
    const std::uint64_t d = 7, count = 5000;
    const float mins[7] = {-1.0f, 0.0f, 3.0f, -1e30f, 0.5f, -2.0f, 1e-20f};
    const float maxs[7] = {1.0f, 0.0f, 4.0f, 1e30f, 0.75f, -1.0f, 2e-20f};
    // Starts at the beginning, inside the first block, exactly on a boundary, and at the last word
    // of the second block.
    for (const std::uint64_t already : {0u, 5u, 16u, 31u}) {
        RandomSource serial = seeded_source(41);
        RandomSource spread = seeded_source(41);
        for (std::uint64_t w = 0; w < already; ++w) {
            serial.next_u32();
            spread.next_u32();
        }
        std::vector<float> one;
        for (std::uint64_t p = 0; p < count; ++p)
            for (std::uint64_t j = 0; j < d; ++j)
                one.push_back(uniform_f32_inclusive(serial, mins[j], maxs[j]));
        const std::vector<float> many = uniform_in_box(spread, count, d, mins, maxs, true);
        ASSERT_EQ(one.size(), many.size());
        // Compares the bits, which is stricter than float equality: 0.0f and -0.0f would differ
        // here.
        EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0) << already;
        // The parallel call must leave its source past the whole run, just as drawing one by one
        // does.
        for (int w = 0; w < 20; ++w) EXPECT_EQ(serial.next_u32(), spread.next_u32()) << already;
    }
}

TEST(UniformInBox, ConstantColumnKeepsItsValue) {
    const float mins[3] = {0.25f, -1.0f, 0.0f};
    const float maxs[3] = {0.25f, 1.0f, 0.0f};
    RandomSource source = seeded_source(23);
    const std::vector<float> values = uniform_in_box(source, 50, 3, mins, maxs);
    ASSERT_EQ(values.size(), 150u);
    for (std::size_t p = 0; p < 50; ++p) {
        EXPECT_EQ(values[p * 3 + 0], 0.25f);
        EXPECT_GE(values[p * 3 + 1], -1.0f);
        EXPECT_LE(values[p * 3 + 1], 1.0f);
        EXPECT_EQ(values[p * 3 + 2], 0.0f);
    }
}

TEST(UniformInBox, EmptyAndInvalidShapes) {
    const float mins[1] = {0.0f};
    const float maxs[1] = {1.0f};
    RandomSource source = seeded_source(29);
    RandomSource untouched = seeded_source(29);
    EXPECT_TRUE(uniform_in_box(source, 0, 1, mins, maxs).empty());
    // Zero points must take no words, so the source still agrees with one that was never used.
    EXPECT_EQ(source.next_u32(), untouched.next_u32());

    EXPECT_THROW(uniform_in_box(source, 3, 0, mins, maxs), Fault);
    // 2^62 points of 8 columns make 2^65 values, which wraps to 0 in 64 bits and would look like
    // an empty box. The bounds arrays hold one entry, so the shape has to be refused before they
    // are read.
    EXPECT_THROW(uniform_in_box(source, std::uint64_t(1) << 62, 8, mins, maxs), Fault);
}

// ---- integer, double and coin draws ----

TEST(UniformBelow, StaysBelowTheBound) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    RandomSource source = seeded_source(31);
    // Covers the bound with a single possible result, small bounds, one just above half the 64-bit
    // range, and the largest one.
    for (std::uint64_t m : {std::uint64_t(1), std::uint64_t(2), std::uint64_t(3), std::uint64_t(1000),
                            (std::uint64_t(1) << 63) + 1, top}) {
        for (int i = 0; i < 2000; ++i) ASSERT_LT(uniform_below(source, m), m) << m;
    }
    for (int i = 0; i < 100; ++i) EXPECT_EQ(uniform_below(source, 1), 0u);
}

TEST(UniformBelow, SmallBoundsAreRoughlyUniform) {
    RandomSource source = seeded_source(37);
    for (std::uint64_t m : {2u, 3u, 7u, 10u}) {
        std::vector<double> counts(m, 0.0);
        // Scales with m so that each value expects 20000 hits, whatever the bound.
        const int draws = 20000 * static_cast<int>(m);
        for (int i = 0; i < draws; ++i) counts[uniform_below(source, m)] += 1.0;
        // Pearson's statistic with m - 1 <= 9 degrees of freedom; 40 lies far in the tail.
        const double expected = double(draws) / double(m);
        double chi2 = 0.0;
        // Adds up squared deviations relative to the expected count: 20200 hits where 20000 are
        // expected contribute 200 * 200 / 20000 = 2.
        for (double c : counts) chi2 += (c - expected) * (c - expected) / expected;
        EXPECT_LT(chi2, 40.0) << m;
    }
}

TEST(UniformBelow, LargeBoundWithFrequentRejectionIsUnbiased) {
    // m = 3 * 2^62: a plain modulo would put half the mass below m / 3, and a widening
    // multiply without rejection would favour multiples of 3 (1/2 against 1/4 and 1/4).
    const std::uint64_t m = std::uint64_t(3) << 62;
    RandomSource source = seeded_source(41);
    const int draws = 30000;
    int low_third = 0;
    int residue[3] = {0, 0, 0};
    for (int i = 0; i < draws; ++i) {
        const std::uint64_t k = uniform_below(source, m);
        ASSERT_LT(k, m);
        // 2^62 is exactly m / 3, so a fair draw lands below it one time in three; the plain modulo
        // described above would give about 0.5.
        if (k < (std::uint64_t(1) << 62)) ++low_third;
        ++residue[k % 3];
    }
    // Each proportion has a standard error of about 0.0027.
    EXPECT_NEAR(double(low_third) / draws, 1.0 / 3.0, 0.02);
    // The tolerance of 0.02 is some seven standard errors, yet well below the gap of at least 0.08
    // that the biased shares 1/2 and 1/4 would show.
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(double(residue[r]) / draws, 1.0 / 3.0, 0.02) << r;
}

TEST(UniformBelow, ZeroBoundFaults) {
    RandomSource source = seeded_source(43);
    EXPECT_THROW(uniform_below(source, 0), Fault);
}

TEST(UnitF64, HalfOpenUnitIntervalOnA53BitGrid) {
    RandomSource source = seeded_source(47);
    double sum = 0.0;
    const int draws = 100000;
    for (int i = 0; i < draws; ++i) {
        const double x = unit_f64(source);
        ASSERT_GE(x, 0.0);
        ASSERT_LT(x, 1.0);
        const double scaled = std::ldexp(x, 53);
        // Scaling by 2^53 is exact, so the result is whole only when x is a multiple of 2^-53.
        ASSERT_EQ(scaled, std::floor(scaled));
        sum += x;
    }
    EXPECT_NEAR(sum / draws, 0.5, 0.005);

    RandomSource words = seeded_source(47);
    RandomSource doubles = seeded_source(47);
    // States the exact mapping: the top 53 bits of a 64-bit draw, divided by 2^53. The largest
    // result is (2^53 - 1) / 2^53, which is why 1.0 cannot occur.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(unit_f64(doubles), std::ldexp(double(words.next_u64() >> 11), -53));
}

TEST(Coin, BothSidesEquallyLikelyOneWordEach) {
    RandomSource source = seeded_source(53);
    // Draws one plain word per coin, so the final comparison fails if a coin ever used more or
    // fewer.
    RandomSource counted = seeded_source(53);
    int heads = 0;
    const int draws = 40000;
    for (int i = 0; i < draws; ++i) {
        heads += coin(source) ? 1 : 0;
        counted.next_u32();
    }
    // Standard error of the proportion is 0.0025.
    EXPECT_NEAR(double(heads) / draws, 0.5, 0.015);
    EXPECT_EQ(source.next_u32(), counted.next_u32());
}

}  // namespace
}  // namespace vantrel
