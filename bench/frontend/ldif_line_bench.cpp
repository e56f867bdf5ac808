// LDIF line encoding and parsing, ours against OpenLDAP's, on the same values: 20 bytes,
// 200 bytes and 4 KB, text (written in the clear) and binary (written in base64).
// Arguments of each case: value size, binary (0 or 1).
#include <benchmark/benchmark.h>
#include <lber.h>
#include <ldif.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "ldif_line.h"

namespace {

std::string make_value(std::size_t size, bool binary) {
  std::mt19937 random(static_cast<unsigned>(size));
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string value;
  for (std::size_t i = 0; i < size; ++i)
    value += static_cast<char>(binary ? byte(random) : (i % 7 == 6 ? ' ' : letter(random)));
  if (binary) value[0] = '\x80';  // base64 for certain
  return value;
}

const char kType[] = "description";

void BM_Encode_Ours(benchmark::State& state) {
  const std::string value = make_value(static_cast<std::size_t>(state.range(0)), state.range(1));
  for (auto _ : state) {
    char* line = make_ldif_line(kType, value.data(), value.size());
    benchmark::DoNotOptimize(line);
    std::free(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Encode_OpenLDAP(benchmark::State& state) {
  const std::string value = make_value(static_cast<std::size_t>(state.range(0)), state.range(1));
  for (auto _ : state) {
    char* line = ldif_put_wrap(LDIF_PUT_VALUE, kType, value.data(), value.size(), 0);
    benchmark::DoNotOptimize(line);
    ber_memfree(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Both parsers work in place, so each parse needs a fresh copy of the line. A copy made
// just before the parse would be timed reading bytes still in flight from the copy's own
// stores, which a reader of a file never meets; so copies are made ahead, a batch of about
// 256 KB at once outside the timing, and each one starts at the next of 64 offsets, since
// a line in a file may start anywhere.
class Copies {
 public:
  explicit Copies(const std::string& text)
      : text_(text),
        stride_((text.size() + 1 + 63) / 64 * 64 + 64),
        count_(std::max<std::size_t>(16, (256 << 10) / stride_)),
        block_(static_cast<char*>(std::aligned_alloc(64, stride_ * count_))),
        used_(count_) {}
  ~Copies() { std::free(block_); }
  Copies(const Copies&) = delete;
  Copies& operator=(const Copies&) = delete;

  char* next(benchmark::State& state) {
    if (used_ == count_) {
      state.PauseTiming();
      for (std::size_t i = 0; i < count_; ++i)
        std::memcpy(at(i), text_.c_str(), text_.size() + 1);
      used_ = 0;
      state.ResumeTiming();
    }
    return at(used_++);
  }

 private:
  char* at(std::size_t i) const { return block_ + i * stride_ + (i & 63); }

  const std::string& text_;
  const std::size_t stride_;
  const std::size_t count_;
  char* const block_;
  std::size_t used_;
};

// Both parsers read the same text (OpenLDAP's own line), copied afresh each time since
// both work in place.
std::string line_for(benchmark::State& state) {
  const std::string value = make_value(static_cast<std::size_t>(state.range(0)), state.range(1));
  char* line = ldif_put_wrap(LDIF_PUT_VALUE, kType, value.data(), value.size(), 0);
  std::string text = line;
  ber_memfree(line);
  return text;
}

void BM_Parse_Ours(benchmark::State& state) {
  const std::string text = line_for(state);
  Copies copies(text);
  for (auto _ : state) {
    char* cursor = copies.next(state);
    char* line = next_ldif_line(&cursor);
    char* type = nullptr;
    char* value = nullptr;
    int length = 0;
    benchmark::DoNotOptimize(
        parse_line(line, &type, &value, &length, LDIF_SKIP_ONE_BLANK, nullptr));
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Parse_OpenLDAP(benchmark::State& state) {
  const std::string text = line_for(state);
  Copies copies(text);
  for (auto _ : state) {
    char* next = copies.next(state);
    char* line = ldif_getline(&next);
    struct berval type {
    }, value{};
    int allocated = 0;
    benchmark::DoNotOptimize(ldif_parse_line2(line, &type, &value, &allocated));
    benchmark::DoNotOptimize(value.bv_val);
    if (allocated) ber_memfree(value.bv_val);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Cases(benchmark::internal::Benchmark* b) {
  for (int size : {20, 200, 4096})
    for (int binary : {0, 1}) b->Args({size, binary});
}

BENCHMARK(BM_Encode_Ours)->Apply(Cases);
BENCHMARK(BM_Encode_OpenLDAP)->Apply(Cases);
BENCHMARK(BM_Parse_Ours)->Apply(Cases);
BENCHMARK(BM_Parse_OpenLDAP)->Apply(Cases);

}  // namespace

BENCHMARK_MAIN();
