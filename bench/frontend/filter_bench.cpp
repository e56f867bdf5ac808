// Search filter parsing, ours (str2filter, which also normalises each value by its
// attribute's syntax) against OpenLDAP's filter encoder on the same text: a flat list of
// N components and N nested lists. Arguments: shape (0 flat, 1 nested), N.
#include <benchmark/benchmark.h>
#include <lber.h>

#include <string>
#include <vector>

#include "filter.h"

// OpenLDAP's own string-to-BER filter encoder; exported by libldap, declared in a header
// it does not install.
extern "C" int ldap_pvt_put_filter(BerElement* ber, const char* text);

namespace {

std::string make_filter(bool nested, int n) {
  std::string text;
  if (nested) {
    for (int i = 0; i < n; ++i) text += "(&";
    text += "(cn=a)";
    text.append(static_cast<std::size_t>(n), ')');
    return text;
  }
  text = "(|";
  for (int i = 0; i < n; ++i) text += "(cn=" + std::to_string(i) + ")";
  return text + ")";
}

void BM_Filter_Ours(benchmark::State& state) {
  const std::string text = make_filter(state.range(0) != 0, static_cast<int>(state.range(1)));
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  for (auto _ : state) {
    Filter* f = str2filter(buffer.data());
    if (f == nullptr) state.SkipWithError("not parsed");
    filter_free(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

void BM_Filter_OpenLDAP(benchmark::State& state) {
  const std::string text = make_filter(state.range(0) != 0, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    if (ldap_pvt_put_filter(ber, text.c_str()) != 0) state.SkipWithError("not encoded");
    ber_free(ber, 1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

void shapes(benchmark::internal::Benchmark* b) {
  for (int n : {1000, 10000, 100000}) b->Args({0, n});
  for (int n : {100, 1000}) b->Args({1, n});
}

BENCHMARK(BM_Filter_Ours)->Apply(shapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Filter_OpenLDAP)->Apply(shapes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
