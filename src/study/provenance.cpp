/*
 * Writes a study's record as JSON: a header with the program, design, base seed, level, burn-in,
 * any targets and the fixed rule texts, then one object per cell listing its chunks' pvrank
 * arguments, discards and replicates. Every text from outside goes through jsonText, which checks
 * it with isValidUtf8 and falls back to a hex object. writeProvenance hands its text to the sink
 * in pieces: the header once, each cell when it closes, and a cell's text early whenever it passes
 * 64 KiB. provenanceJson gathers those pieces into one string. result.cells is read by the plan's
 * cell index, so it needs one entry per planned cell.
 */
#include "study/provenance.h"

#include <cmath>
#include <cstdio>

#include "sim/numbers.h"
#include "study/summary.h"

namespace pvrank::study {
namespace {

// The rule texts are written into every record as they stand. Being plain ASCII, they always come
// out of jsonText as JSON strings.
const char seedFunction[] =
    "with f the SplitMix64 finaliser (z ^= z >> 30; z *= 0xbf58476d1ce4e5b9; z ^= z >> 27; "
    "z *= 0x94d049bb133111eb; z ^= z >> 31, all modulo 2^64), z = f(b) for b the base seed's 32-bit pattern, "
    "then z = f(z + w) for each word w in turn: the bit patterns of noncentrality, testCount, refCount, alpha, "
    "independent and df (doubles as IEEE 754 binary64, integers as 32-bit two's complement), the cell's "
    "occurrence (0 for the first cell with these six values, 1 for the next, ...) and the chunk (from 1); the "
    "seed is the high 32 bits of z as a signed integer, 1 in place of 0";
const char chunkRule[] =
    "a cell's chunks are one endless sequence, whatever the number of replicates: 64 chunks of 'base_chunk' "
    "replicates, 64 of twice that, and so on up to 2^30; base_chunk is the power of two of replicates that the "
    "cell's expected cost puts at about 4 ms, at most 2^16 (with the process at least 64 and 16 burn-ins); a cell "
    "of R replicates uses the first R of the sequence, so that its last chunk may be run in part (the first lines "
    "of the whole chunk); each chunk runs pvrank with its arguments and discards the first 'discard' lines; with "
    "a target, a cell takes its chunks in order until the half-widths at the study's level meet every target "
    "(after the chunks its least replicates need) or it reaches max_replicates";
const char windowRule[] =
    "on process cells every chunk keeps sums over windows of 2^j replicates, 2^j up to half the chunk and 2^16, "
    "each window starting max(1, 2^j / 8) replicates after the one before; the errors come from the overlapping "
    "batch means of one of those sizes, pooled over the chunks that hold it (a shorter chunk counts in the mean "
    "only): for each statistic (the rank, the indicator of rank 0) the least size m with m >= 10 tau(m), "
    "tau(m) = sigma^2(m) / s^2 the autocorrelation time that windows of m see (Sokal's self-consistent window), "
    "else the largest with at least one degree of freedom; batch_size and zero_batch_size name them";
const char textForm[] =
    "a text that is valid UTF-8 is a JSON string; any other is {\"hex\": its bytes in hexadecimal}";

// JSON has no form for NaN or infinity, so those become null. Finite values take shortestText's
// form.
std::string number(double value) { return std::isfinite(value) ? shortestText(value) : "null"; }

// Without a target this returns nothing, so neither key appears. With targets it starts with the
// comma that joins it to the key before, lists each target as {statistic, half_width}, and then
// adds max_replicates as a top-level key.
std::string targetsJson(const Plan& plan) {
  if (!plan.targeted()) return "";
  std::string text = ",\n \"targets\": [";
  for (std::size_t i = 0; i < plan.targets.size(); ++i) {
    text += std::string(i > 0 ? ", " : "") + "{\"statistic\": \"" + targetName(plan.targets[i].statistic) +
            "\", \"half_width\": " + number(plan.targets[i].halfWidth) + "}";
  }
  return text + "],\n \"max_replicates\": " + std::to_string(plan.maxReplicates);
}

// The window sizes the summary chose for a process cell's batch means.
std::string batchSizesJson(const RunParameters& cell, const CellResult& result) {
  const BatchSizes sizes = batchSizes(cell, result);
  // Both keys are left out when the rank's size is 0, whatever the zero size is.
  if (sizes.rank == 0) return "";
  return ", \"batch_size\": " + std::to_string(sizes.rank) + ", \"zero_batch_size\": " + std::to_string(sizes.zero);
}

// Each element goes through jsonText, so an element may be a hex object rather than a string. An
// empty vector gives [].
std::string stringArray(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i > 0 ? "," : "") + jsonText(texts[i]);
  return out + "]";
}

}  // namespace

// Reads one encoded character at a time: the lead byte fixes the length and the top bits of the
// code point, and each following byte must match 10xxxxxx and adds six bits. Lead bytes 0x80 to
// 0xc1 and 0xf5 to 0xff are refused at once. Refusing 0xc0 and 0xc1 already rules out overlong
// two-byte forms. Empty input is valid.
bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
      code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      // For example, e2 82 ac builds 0x2, then 0x82, then 0x20ac.
      code = (code << 6) | (next & 0x3f);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10ffff ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Invalid input becomes {"hex":"..."} with two lowercase digits per byte, so bytes ff 41 give
// {"hex":"ff41"}. Valid input is quoted, and only the quote, the backslash, controls below 0x20
// and 0x7f are escaped. Multibyte characters are copied as they are, so the output stays UTF-8.
std::string jsonText(std::string_view bytes) {
  char escape[8];
  if (!isValidUtf8(bytes)) {
    std::string out = "{\"hex\":\"";
    for (const char c : bytes) {
      std::snprintf(escape, sizeof escape, "%02x", static_cast<unsigned char>(c));
      out += escape;
    }
    return out + "\"}";
  }
  std::string out = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The header goes to the sink whole before any cell. burn_in is null when none was asked for, and
// each cell then carries its own default. command_line is left out when empty.
void writeProvenance(const ProvenanceInfo& info, const Design& design, const StudyResult& result,
                     const std::function<void(std::string_view)>& sink) {
  const Plan& plan = result.plan;
  std::string text = "{\n \"program\": " + jsonText(info.program) + ",\n \"version\": " + jsonText(info.version) +
                     ",\n \"record_format\": 3";
  if (!info.commandLine.empty()) text += ",\n \"command_line\": " + stringArray(info.commandLine);
  text += ",\n \"design\": " + jsonText(info.design) + ",\n \"base_seed\": " + std::to_string(plan.seed) +
          ",\n \"level\": " + number(plan.level) +
          ",\n \"burn_in\": " + (plan.burnIn ? std::to_string(*plan.burnIn) : std::string("null")) +
          ",\n \"seed_function_version\": " + std::to_string(seedFunctionVersion) + targetsJson(plan) +
          ",\n \"seed_function\": " + jsonText(seedFunction) + ",\n \"chunk_rule\": " + jsonText(chunkRule) +
          ",\n \"window_rule\": " + jsonText(windowRule) + ",\n \"text_form\": " + jsonText(textForm) +
          ",\n \"columns\": " + stringArray(design.table.header) + ",\n \"cells\": [";
  sink(text);
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    const CellPlan& cell = plan.cells[c];
    const CellResult& cellResult = result.cells[c];
    // Cells and chunks are numbered from 1 here, while the plan counts them from 0. A cell filled
    // from the exact law carries exact_law in place of batch sizes, and target_met appears only
    // when the plan has targets.
    text = std::string(c > 0 ? ",\n" : "\n") + "  {\"cell\": " + std::to_string(c + 1) +
           ", \"line\": " + std::to_string(design.lineOf(c)) + ", \"design\": " + stringArray(design.table.rows[c]) +
           ", \"replicates\": " + std::to_string(cellResult.replicates()) + ", \"occurrence\": " +
           std::to_string(cell.occurrence) + ", \"burn_in\": " + std::to_string(cell.burnIn) +
           ", \"base_chunk\": " + std::to_string(cell.sequence.base) + ", \"key\": " + jsonText(cell.key) +
           (plan.targeted() ? std::string(", \"target_met\": ") + (cellResult.targetMet ? "true" : "false") : "") +
           (cell.exact ? std::string(", \"exact_law\": true") : batchSizesJson(cell.params, cellResult)) +
           ", \"fills\": " + std::to_string(cellResult.fills()) + ", \"cpu_seconds\": " +
           number(cellResult.cpuSeconds()) + ",\n   \"chunks\": [";
    // Only the chunks the result holds are listed. Without a target runStudy sizes this to every
    // planned chunk; with one it holds only chunks taken in, in order, so chunks run ahead are
    // never written.
    const auto chunks = static_cast<std::int64_t>(cellResult.chunks.size());
    for (std::int64_t k = 0; k < chunks; ++k) {
      // Each chunk's spec is rebuilt from the plan, so its arguments and discard are exactly the
      // ones the plan gives.
      const ChunkSpec chunk = plan.chunk(c, k);
      text += std::string(k > 0 ? ",\n    " : "\n    ") + "{\"chunk\": " + std::to_string(k + 1) + ", \"pvrank\": " +
              stringArray(chunk.arguments()) + ", \"discard\": " + std::to_string(chunk.burnIn) +
              ", \"replicates\": " + std::to_string(chunk.replicates) + "}";
      // Flushing past 64 KiB bounds memory for a cell of very many chunks. Whatever remains goes
      // out with the closing brackets.
      if (text.size() > 65536) {
        sink(text);
        text.clear();
      }
    }
    text += "]}";
    sink(text);
  }
  // Closes the cells array and the top-level object.
  sink("\n ]\n}\n");
}

// Unlike a streaming sink, this holds the whole record in memory.
std::string provenanceJson(const ProvenanceInfo& info, const Design& design, const StudyResult& result) {
  std::string out;
  writeProvenance(info, design, result, [&out](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace pvrank::study
