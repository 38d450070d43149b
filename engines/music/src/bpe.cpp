/*
 * Turns text into vocabulary ids, and ids back into bytes, with tables read from a GGUF file.
 * Encoding cuts the text at the end-of-text marker, splits the rest into word-like pieces, writes
 * the bytes of a piece as printable characters, joins neighbouring symbols by merge rank and looks
 * up what remains. Decoding walks the stored text of an id and maps its characters back to bytes.
 * Both directions rest on one byte-to-character table, which has to be filled before a tokenizer
 * encodes or a decoder is built from it.
 */
#include "bpe.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "gguf.h"
#include "gguf_weights.h"

BPETokenizer::~BPETokenizer() = default;

// Printable bytes keep their own code; the other 68 take codes from 256 upward in byte order, so
// all 256 characters differ and the mapping can be reversed. The space, byte 32, is the 33rd of
// those and becomes 288 (U+0120), so encoded text holds no plain space.
void bpe_init_byte_encoder(std::string (&byte_encoder)[256]) {
    auto utf8 = [](uint32_t c) {
        std::string s;
        if (c < 0x80) {
            s += char(c);
        } else {
            // Two bytes are enough, as the highest code is 323. Code 288 gives 0xC0 | 4 = 0xC4 and
            // 0x80 | 0x20 = 0xA0.
            s += char(0xC0 | (c >> 6));
            s += char(0x80 | (c & 0x3F));
        }
        return s;
    };
    uint32_t next = 256;
    for (int b = 0; b < 256; b++) {
        bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        byte_encoder[b] = utf8(printable ? uint32_t(b) : next++);
    }
}

// Needs i inside the text. The length is then at least 1, which keeps the callers' loops moving.
size_t bpe_utf8_next(const std::string& s, size_t i, uint32_t* code) {
    const uint8_t b = uint8_t(s[i]);
    size_t len = 1;
    uint32_t c = b;
    if ((b & 0xE0) == 0xC0) {
        len = 2;
        c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        c = b & 0x07;
    }
    if (len > 1) {
        // A character cut short by the end of the text keeps the bytes that are there.
        if (i + len > s.size()) len = s.size() - i;
        // The following bytes are masked, not checked. E2 80 99 builds 0x02, then 0x80, then
        // 0x2019.
        for (size_t k = 1; k < len; k++) c = (c << 6) | (uint8_t(s[i + k]) & 0x3F);
    }
    *code = c;
    return len;
}

// Reads the codes back out of the table instead of repeating the rule, so a change in
// bpe_init_byte_encoder carries over here.
BPEByteDecoder bpe_byte_decoder(const BPETokenizer& tok) {
    BPEByteDecoder dec;
    for (int b = 0; b < 256; b++) {
        uint32_t code = 0;
        if (!tok.byte_encoder[b].empty()) bpe_utf8_next(tok.byte_encoder[b], 0, &code);
        dec[int32_t(code)] = uint8_t(b);
    }
    return dec;
}

const BPEByteDecoder& bpe_shared_byte_decoder() {
    // Built on the first call and kept until the process ends. The table depends on no vocabulary,
    // so a temporary tokenizer with just its byte table filled will do.
    static const BPEByteDecoder dec = [] {
        BPETokenizer t;
        bpe_init_byte_encoder(t.byte_encoder);
        return bpe_byte_decoder(t);
    }();
    return dec;
}

// The caller owns the result and frees it with delete. Texts are copied out of ctx, so the
// tokenizer may outlive it.
BPETokenizer* bpe_from_gguf(const gguf_context* ctx, const char* path) {
    const int64_t tokens_id = gf_key_array(ctx, "tokenizer.ggml.tokens", true);
    const int64_t merges_id = tokens_id < 0 ? -1 : gf_key_array(ctx, "tokenizer.ggml.merges", true);
    if (tokens_id < 0 || merges_id < 0) {
        fprintf(stderr, "[BPE] Tokenizer not found in %s\n", path);
        return nullptr;
    }
    // Ids are int32: a longer array cannot be numbered.
    if (gguf_get_arr_n(ctx, tokens_id) > size_t(INT32_MAX) || gguf_get_arr_n(ctx, merges_id) > size_t(INT32_MAX)) {
        fprintf(stderr, "[BPE] Tokenizer in %s holds more entries than ids number\n", path);
        return nullptr;
    }
    auto* tok = new BPETokenizer();
    bpe_init_byte_encoder(tok->byte_encoder);

    const int32_t n_tokens = int32_t(gguf_get_arr_n(ctx, tokens_id));
    tok->vocab.reserve(size_t(n_tokens > 0 ? n_tokens : 0));
    // The table is as long as the token array: a repeated text must not shift the
    // top ids (audio codes, chat markers) out of range.
    tok->vocab_size = n_tokens > 0 ? n_tokens : 0;
    tok->id_to_token.resize(size_t(tok->vocab_size));
    for (int32_t k = 0; k < n_tokens; k++) {
        std::string text = gguf_get_arr_str(ctx, tokens_id, size_t(k));
        // A text listed twice, say at 5 and 9, encodes to 9, while both ids still decode to it.
        // The map copies the text here, so the move has to come after this line.
        tok->vocab[text] = k;
        tok->id_to_token[size_t(k)] = std::move(text);
    }
    const int32_t n_merges = int32_t(gguf_get_arr_n(ctx, merges_id));
    tok->merges.reserve(size_t(n_merges > 0 ? n_merges : 0));
    // The rank is the position in the file, and a lower rank is joined first.
    for (int32_t k = 0; k < n_merges; k++) tok->merges[gguf_get_arr_str(ctx, merges_id, size_t(k))] = k;
    tok->eos_id = TOKEN_ENDOFTEXT;
    fprintf(stderr, "[BPE] Loaded from GGUF: %d vocab, %d merges\n", tok->vocab_size, n_merges);
    return tok;
}

BPETokenizer* bpe_load(const char* path) {
    // The engine's own GGUF reader, as for the weights: it takes names ggml's refuses.
    GGUFModel gf;
    if (!path || !gf_load(&gf, path)) {
        fprintf(stderr, "[BPE] Failed to open %s\n", path ? path : "");
        return nullptr;
    }
    BPETokenizer* tok = bpe_from_gguf(gf.gguf, path);
    gf_close(&gf);
    return tok;
}

// ---------------------------------------------------------------------------
// Pre-tokenizer

static bool is_letter(uint32_t c) {
    // Letters are told by ranges of codes, not by Unicode properties. 0xD7 and 0xF7 are the
    // multiplication and division signs; codes above 0xFFFF, emoji included, count as letters.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    if (c < 128) return false;
    if (c >= 0xC0 && c <= 0x24F) return c != 0xD7 && c != 0xF7;
    return (c >= 0x370 && c <= 0x1FFF) || (c >= 0x2C00 && c <= 0x2DFF) || (c >= 0x3040 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || c > 0xFFFF;
}
static bool is_digit(uint32_t c) {
    return c >= '0' && c <= '9';
}
static bool is_newline(uint32_t c) {
    return c == 0x0A || c == 0x0D;
}
static bool is_space(uint32_t c) {
    // Line ends are part of this range, so the splitter has to test is_newline first.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x2000 || c == 0x2001 || c == 0x2002 ||
           c == 0x200B;
}
static bool is_run_byte(uint8_t b) {
    // Leaves out the line-end bytes, so that a run of blanks stops in front of them.
    return b == 0x09 || b == 0x0B || b == 0x0C || b == 0x20 || b == 0xA0;
}
static bool is_newline_byte(uint8_t b) {
    return b == 0x0A || b == 0x0D;
}

namespace {
struct Scanner {
    // Held by reference: the text must outlive the scanner. The skip methods take and return byte
    // positions and stop at the end of the text.
    const std::string& s;
    uint32_t code_at(size_t i) const {
        uint32_t c = 0;
        bpe_utf8_next(s, i, &c);
        return c;
    }
    size_t len_at(size_t i) const {
        uint32_t c = 0;
        return bpe_utf8_next(s, i, &c);
    }
    template <class Pred>
    size_t skip_while(size_t i, Pred pred) const {
        while (i < s.size()) {
            uint32_t c = 0;
            size_t len = bpe_utf8_next(s, i, &c);
            if (!pred(c)) break;
            i += len;
        }
        return i;
    }
    size_t skip_newline_bytes(size_t i) const {
        while (i < s.size() && is_newline_byte(uint8_t(s[i]))) i++;
        return i;
    }
    // Characters that are neither whitespace, letters nor digits, then line-end bytes.
    size_t skip_punct(size_t i) const {
        // A line end counts as space and stops this loop; the next step then adds it, so "!!" and
        // two line feeds form one piece.
        i = skip_while(i, [](uint32_t c) { return !is_space(c) && !is_letter(c) && !is_digit(c); });
        return skip_newline_bytes(i);
    }
    size_t skip_letters(size_t i) const { return skip_while(i, is_letter); }
    size_t skip_spaces(size_t i) const { return skip_while(i, is_space); }
};
}  // namespace

static size_t match_contraction(const std::string& s, size_t after) {
    static const char* suffixes[] = {"ll", "re", "ve", "s", "t", "m", "d"};
    for (const char* suf : suffixes) {
        size_t n = strlen(suf);
        if (after + n > s.size()) continue;
        bool eq = true;
        for (size_t k = 0; k < n && eq; k++) {
            char ch = s[after + k];
            if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
            eq = ch == suf[k];
        }
        if (!eq) continue;
        // The suffix must end the word: 't matches in "don't go" but not in "'tis". The result
        // leaves out the apostrophe, and 0 means no match.
        if (after + n < s.size()) {
            uint32_t next = 0;
            bpe_utf8_next(s, after + n, &next);
            if (is_letter(next)) continue;
        }
        return n;
    }
    return 0;
}

// Pieces are cut end to end, so joined together they give the text back. Each branch must set end
// beyond i, or the loop would not advance.
std::vector<std::string> gpt2_pre_tokenize(const std::string& s) {
    std::vector<std::string> pieces;
    Scanner sc{s};
    size_t i = 0;
    while (i < s.size()) {
        uint32_t c = 0;
        const size_t clen = bpe_utf8_next(s, i, &c);
        const size_t after = i + clen;
        size_t end = 0;

        // An apostrophe without a contraction leaves end at 0 and is handled as punctuation below.
        if ((c == 0x27 || c == 0x2019) && after < s.size()) {
            size_t n = match_contraction(s, after);
            if (n) end = after + n;
        }
        if (end) {
            // contraction
        } else if (is_letter(c)) {
            end = sc.skip_letters(after);
        } else if (is_newline(c)) {
            end = sc.skip_newline_bytes(after);
        } else if (is_digit(c)) {
            // Digits stand alone: "2024" gives four pieces.
            end = after;
        } else if (is_space(c)) {
            if (after >= s.size()) {
                end = after;
            } else {
                size_t run_end = after;
                while (run_end < s.size() && is_run_byte(uint8_t(s[run_end]))) run_end++;
                const size_t k = run_end - after;
                if (run_end >= s.size()) {
                    end = run_end;
                } else if (is_newline_byte(uint8_t(s[run_end]))) {
                    // Blanks before a line end take the line end and the indentation after it: "
                    // \n  x" splits into " \n  " and "x".
                    end = sc.skip_spaces(run_end);
                } else if (k >= 1) {
                    // With three spaces before "b", the first piece has two and the next is " b".
                    end = run_end - 1;  // the run's last space leads the next piece
                } else {
                    // A single space joins the letters or punctuation after it, as in " world",
                    // but not a digit: " 7" gives " " and "7".
                    uint32_t d = sc.code_at(after);
                    if (is_letter(d))
                        end = sc.skip_letters(after);
                    else if (is_digit(d))
                        end = after;
                    else if (is_space(d))
                        end = sc.skip_spaces(after);
                    else
                        end = sc.skip_punct(after);
                }
            }
        } else {
            // One punctuation character leads the letters after it: "(abc" is one piece, "((abc"
            // is "((" and "abc".
            if (after < s.size() && is_letter(sc.code_at(after)))
                end = sc.skip_letters(after);
            else
                end = sc.skip_punct(after);
        }
        pieces.emplace_back(s, i, end - i);
        i = end;
    }
    return pieces;
}

// ---------------------------------------------------------------------------
// Merge loop

static void encode_piece(const BPETokenizer* tok, const std::string& piece, std::vector<int32_t>& out) {
    std::vector<std::string> syms;
    syms.reserve(piece.size());
    // Symbols start as single bytes, so a two-byte character begins as two symbols.
    for (unsigned char b : piece) syms.push_back(tok->byte_encoder[b]);

    std::string key;
    // Each round joins one pair, the lowest rank and the leftmost on a tie, and shortens the list
    // by one. With "l l" at rank 0 and "h e" at 1, "hell" becomes h e ll, then he ll.
    while (syms.size() >= 2) {
        int32_t best_rank = -1;
        size_t best = 0;
        for (size_t k = 0; k + 1 < syms.size(); k++) {
            // The space is an unambiguous separator, because encoded symbols contain none.
            key.assign(syms[k]).append(" ").append(syms[k + 1]);
            auto it = tok->merges.find(key);
            if (it != tok->merges.end() && (best_rank < 0 || it->second < best_rank)) {
                best_rank = it->second;
                best = k;
            }
        }
        if (best_rank < 0) break;
        syms[best] += syms[best + 1];
        syms.erase(syms.begin() + long(best) + 1);
    }

    for (const std::string& sym : syms) {
        auto it = tok->vocab.find(sym);
        if (it != tok->vocab.end()) {
            out.push_back(it->second);
            continue;
        }
        fprintf(stderr, "[BPE] WARNING: unknown token '%s'\n", sym.c_str());
        // Symbols are byte-encoded text: fall back one encoded character at a time.
        for (size_t k = 0; k < sym.size();) {
            uint32_t code = 0;
            size_t len = bpe_utf8_next(sym, k, &code);
            auto ch = tok->vocab.find(sym.substr(k, len));
            // A character that has no id of its own adds nothing.
            if (ch != tok->vocab.end()) out.push_back(ch->second);
            k += len;
        }
    }
}

static void encode_segment(const BPETokenizer* tok, const std::string& seg, std::vector<int32_t>& out) {
    // Pieces are encoded apart, so no merge crosses their borders.
    for (const std::string& piece : gpt2_pre_tokenize(seg)) encode_piece(tok, piece, out);
}

std::vector<int32_t> bpe_encode(const BPETokenizer* tok, const std::string& text) {
    static const std::string special = "<|endoftext|>";
    std::vector<int32_t> ids;
    size_t pos = 0;
    while (pos < text.size()) {
        // The marker is found before splitting, which would otherwise cut it into "<|",
        // "endoftext" and "|>". Two markers in a row give two eos_id entries and no empty segment.
        size_t hit = text.find(special, pos);
        if (hit == std::string::npos) {
            encode_segment(tok, text.substr(pos), ids);
            break;
        }
        if (hit > pos) encode_segment(tok, text.substr(pos, hit - pos), ids);
        ids.push_back(tok->eos_id);
        pos = hit + special.size();
    }
    return ids;
}

// ---------------------------------------------------------------------------
// Decoding

void bpe_decode_append(const BPETokenizer& tok, const BPEByteDecoder& dec, int32_t id, std::string& out) {
    // One id may hold just part of a UTF-8 character, so the output may be valid text only after
    // later ids are appended.
    if (id < 0 || id >= tok.vocab_size || size_t(id) >= tok.id_to_token.size()) return;
    const std::string& text = tok.id_to_token[size_t(id)];
    for (size_t k = 0; k < text.size();) {
        uint32_t code = 0;
        k += bpe_utf8_next(text, k, &code);
        auto it = dec.find(int32_t(code));
        if (it != dec.end()) out += char(it->second);
    }
}
