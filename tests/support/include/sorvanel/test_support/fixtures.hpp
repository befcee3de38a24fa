#pragma once

// Files the tests read, all made or fetched by the project itself: the tiny
// model the build writes with ggml's own GGUF writer, and, from the llama.cpp
// source that ./dev setup keeps, GGUF files written by another writer, and the
// real inference server. The build passes the folders in.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace sorvanel::test_support {

// Folder of the files the build writes for the tests.
inline std::filesystem::path fixtures_dir() { return SORVANEL_FIXTURES_DIR; }
inline std::filesystem::path fixture(std::string_view name) { return fixtures_dir() / name; }

// A document the build writes with a real writer: PDFs by cairo (text.pdf,
// pages.pdf, scanned.pdf, long.pdf, long-30.pdf, long-300.pdf), DOCX files
// by python-docx (plain.docx, special.docx).
inline std::filesystem::path document_fixture(std::string_view name) {
    return fixtures_dir() / "documents" / name;
}

// The tiny llama-architecture model: random weights, a ChatML-style template,
// a SentencePiece vocabulary. Every build writes the same bytes, so its size
// and digest are known here; a change to the writer changes them too.
inline std::filesystem::path tiny_model() { return fixture("tiny-llama.gguf"); }
inline constexpr std::uint64_t kTinyModelSize = 241'856;
inline constexpr std::uint32_t kTinyModelVocabulary = 327;
inline constexpr std::string_view kTinyModelSha256 =
    "41459b55197c7b402a07dc35cfc51905ac4254a4358b0052bd703314a6e98875";

// A vocabulary-only GGUF file that llama.cpp ships, written by its Python
// writer: `name` is the part after "ggml-vocab-", e.g. "llama-spm".
inline std::filesystem::path foreign_gguf(std::string_view name) {
    return std::filesystem::path(SORVANEL_LLAMA_CPP_DIR) / "src" / "models" /
           ("ggml-vocab-" + std::string(name) + ".gguf");
}

// The llama-server that ./dev setup built, as the build placed it beside the
// program (in the folder discovery searches), with its libraries.
inline std::filesystem::path llama_server() { return SORVANEL_PLACED_LLAMA_SERVER; }

}  // namespace sorvanel::test_support
