// The Jieba segmenter data carried inside the executable.
//
// The bytes are taken from the Debian python3-jieba package at build time (see
// jieba_data.cc) and live in read-only static storage for the whole process.
#pragma once

#include <string_view>

namespace corvane::lance::fts {

// The bundled dictionary exactly as written to "dict.txt": one "word freq tag"
// line per word. The packaged copy repeats one line ("B超 3 n"); only the first
// occurrence of an exactly repeated line is kept, giving 349,045 lines and
// 5,071,843 bytes. Built once on first use; thread-safe; valid for the process.
std::string_view bundled_jieba_dictionary();

// The packaged dictionary bytes as shipped (with the repeated line). Static storage.
std::string_view packaged_jieba_dictionary();

// The hidden Markov model tables as shipped: text of the form
// `P={'B': -0.26, ...}` (start), `P={'B': {'E': -0.51, ...}, ...}` (transition)
// and `P={'B': {'\u4e00': -3.65, ...}, ...}` (emission). Static storage.
std::string_view bundled_jieba_hmm_start();
std::string_view bundled_jieba_hmm_transition();
std::string_view bundled_jieba_hmm_emission();

// The bundled dictionary (as bundled_jieba_dictionary gives it) and model
// tables in the binary form of jieba_frozen.h, made when the library is
// built. Static storage, 8-byte aligned.
std::string_view bundled_jieba_model();

}  // namespace corvane::lance::fts
