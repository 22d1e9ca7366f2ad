// Interleaved chroma (U V U V ..., as NV12 and P010 keep it) split into the two planes the
// software encoders take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varoplatform {

// `pairs` byte pairs: the even bytes are U, the odd ones V.
inline void split_chroma8(const uint8_t* uv, size_t pairs, uint8_t* u, uint8_t* v) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (; i + 16 <= pairs; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i), _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i), _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
#endif
  for (; i < pairs; ++i) {
    u[i] = uv[2 * i];
    v[i] = uv[2 * i + 1];
  }
}

// `pairs` pairs of 16-bit samples, kept as they are (P010's value in the high bits).
inline void split_chroma16(const uint8_t* uv, size_t pairs, uint8_t* u, uint8_t* v) {
  for (size_t i = 0; i < pairs; ++i) {
    std::memcpy(u + 2 * i, uv + 4 * i, 2);
    std::memcpy(v + 2 * i, uv + 4 * i + 2, 2);
  }
}

}  // namespace varoplatform
