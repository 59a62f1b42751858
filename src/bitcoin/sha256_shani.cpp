// SHA-256 rounds with the SHA-NI instructions. The state is kept in the
// two-register layout the instructions expect (ABEF and CDGH); the message
// schedule runs four words at a time with sha256msg1/msg2. Each function
// carries its own target attribute, so the rest of the program builds for
// the baseline CPU and this code runs only after supported() said yes.
#include "bitcoin/sha256_shani.h"

#include <cpuid.h>
#include <immintrin.h>

#define QV_SHANI __attribute__((target("sha,sse4.1,ssse3")))

namespace quarvex::bitcoin::shani {

namespace {

// The 16-byte alignment is required: rounds4() reads this table with the aligned load, which
// faults on a misaligned address. The index it passes is always a multiple of four for the same
// reason.
alignas(16) constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Register names here and below list the 32-bit lanes from high to low, so abef holds a in its
// highest lane and f in its lowest.
struct State {
  __m128i abef, cdgh;
};

// A plain load puts a in the lowest lane, giving dcba and hgfe. Swapping neighbours makes cdab and
// reversing makes efgh. The alignr then joins the low half of cdab to the high half of efgh
// (abef), and the blend takes the other two halves (cdgh).
QV_SHANI inline State load_state(const uint32_t s[8]) {
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  return State{_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xF0)};
}

// The inverse of load_state(): the same two shuffle constants are applied to the opposite
// registers, so a load followed by a store gives back the same eight words.
QV_SHANI inline void store_state(uint32_t s[8], State st) {
  __m128i feba = _mm_shuffle_epi32(st.abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(st.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// Rounds i..i+3 with the message words w.
QV_SHANI inline void rounds4(State& st, __m128i w, int i) {
  __m128i wk = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(kK + i)));
  // Each instruction does two rounds with the low two words of wk and returns the new ABEF; the
  // old ABEF serves as the new CDGH. The registers therefore swap roles after this line and swap
  // back after the next, so the names are right again after four rounds.
  st.cdgh = _mm_sha256rnds2_epu32(st.cdgh, st.abef, wk);
  // 0x0E moves the upper two words of wk to the low half, where the instruction looks for them.
  st.abef = _mm_sha256rnds2_epu32(st.abef, st.cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// W[t..t+3] from W[t-16..t-13] (w0), W[t-12..] (w1), W[t-8..] (w2), W[t-4..] (w3).
QV_SHANI inline __m128i schedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  // msg1 yields W[t-16] + s0(W[t-15]) per lane, and the alignr picks W[t-7..t-4] out of w2 and w3.
  // msg2 then adds s1(W[t-2]), including for the last two lanes, which depend on the first two
  // words it has just made.
  __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
  return _mm_sha256msg2_epu32(t, w3);
}

QV_SHANI inline __m128i load_words(const uint8_t* p) {
  // Reverses the bytes inside each 32-bit word, since SHA-256 reads its message big-endian; the
  // order of the words stays. The load is unaligned because a block may start anywhere inside a
  // message.
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bswap);
}

QV_SHANI inline void compress(State& st, const uint8_t* p) {
  const State saved = st;
  __m128i w0 = load_words(p), w1 = load_words(p + 16), w2 = load_words(p + 32),
          w3 = load_words(p + 48);
  rounds4(st, w0, 0);
  rounds4(st, w1, 4);
  rounds4(st, w2, 8);
  rounds4(st, w3, 12);
  // w0..w3 are a sliding window over the last sixteen schedule words. Each step overwrites the
  // oldest group, so the arguments rotate: at i = 16, w0 becomes W[16..19], and w1 is then built
  // from W[4..15] and that new w0.
  for (int i = 16; i < 64; i += 16) {
    w0 = schedule(w0, w1, w2, w3);
    rounds4(st, w0, i);
    w1 = schedule(w1, w2, w3, w0);
    rounds4(st, w1, i + 4);
    w2 = schedule(w2, w3, w0, w1);
    rounds4(st, w2, i + 8);
    w3 = schedule(w3, w0, w1, w2);
    rounds4(st, w3, i + 12);
  }
  // The state from before the block is added back in, as SHA-256 requires; addition works lane by
  // lane, so the register layout does not matter.
  st.abef = _mm_add_epi32(st.abef, saved.abef);
  st.cdgh = _mm_add_epi32(st.cdgh, saved.cdgh);
}

// The same steps as compress(), alternated between two streams that share no data, so the CPU can
// overlap their instructions. A change to the round or schedule order in one must be made in the
// other.
QV_SHANI inline void compress2(State& a, const uint8_t* p, State& b, const uint8_t* q) {
  const State sa = a, sb = b;
  __m128i w0 = load_words(p), w1 = load_words(p + 16), w2 = load_words(p + 32),
          w3 = load_words(p + 48);
  __m128i v0 = load_words(q), v1 = load_words(q + 16), v2 = load_words(q + 32),
          v3 = load_words(q + 48);
  rounds4(a, w0, 0);
  rounds4(b, v0, 0);
  rounds4(a, w1, 4);
  rounds4(b, v1, 4);
  rounds4(a, w2, 8);
  rounds4(b, v2, 8);
  rounds4(a, w3, 12);
  rounds4(b, v3, 12);
  for (int i = 16; i < 64; i += 16) {
    w0 = schedule(w0, w1, w2, w3);
    v0 = schedule(v0, v1, v2, v3);
    rounds4(a, w0, i);
    rounds4(b, v0, i);
    w1 = schedule(w1, w2, w3, w0);
    v1 = schedule(v1, v2, v3, v0);
    rounds4(a, w1, i + 4);
    rounds4(b, v1, i + 4);
    w2 = schedule(w2, w3, w0, w1);
    v2 = schedule(v2, v3, v0, v1);
    rounds4(a, w2, i + 8);
    rounds4(b, v2, i + 8);
    w3 = schedule(w3, w0, w1, w2);
    v3 = schedule(v3, v0, v1, v2);
    rounds4(a, w3, i + 12);
    rounds4(b, v3, i + 12);
  }
  a.abef = _mm_add_epi32(a.abef, sa.abef);
  a.cdgh = _mm_add_epi32(a.cdgh, sa.cdgh);
  b.abef = _mm_add_epi32(b.abef, sb.abef);
  b.cdgh = _mm_add_epi32(b.cdgh, sb.cdgh);
}

}  // namespace

bool supported() {
  // A function-local static is initialized once, even when several threads call first at the same
  // time; later calls only read the result.
  static const bool yes = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    // Leaf 7 reports the SHA extensions in EBX bit 29, while leaf 1 gave SSSE3 and SSE4.1 in ECX.
    // The calls return 0 when the CPU lacks the leaf, which counts as unsupported.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && ((b >> 29) & 1);
  }();
  return yes;
}

QV_SHANI void transform(uint32_t state[8], const uint8_t* data, size_t n) {
  // The state stays in register layout across all blocks and is converted only at the two ends.
  // With n = 0 it is written back unchanged.
  State st = load_state(state);
  for (size_t i = 0; i < n; ++i) compress(st, data + 64 * i);
  store_state(state, st);
}

QV_SHANI void transform2(uint32_t a[8], const uint8_t* block_a, uint32_t b[8],
                         const uint8_t* block_b) {
  // a and b must be separate arrays; if they were the same, the second store would overwrite the
  // first result.
  State sa = load_state(a), sb = load_state(b);
  compress2(sa, block_a, sb, block_b);
  store_state(a, sa);
  store_state(b, sb);
}

}  // namespace quarvex::bitcoin::shani
