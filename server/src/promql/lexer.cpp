// PromQL's lexer; see lexer.h. The states and their order of tests follow
// Prometheus 2.42's lexer, so that the same text splits into the same tokens
// and fails with the same message at the same place.
#include "promql/lexer.h"

#include <cstdint>
#include <cstdio>

#include "base/go.h"

namespace vs::promql {

namespace {

// next() returns this at the end of the text. Unicode ends at 0x10FFFF, so it cannot collide with
// a real character, and the character tests below are all false for it, which ends their loops.
constexpr uint32_t kEof = 0xFFFFFFFFu;

struct KeywordRow {
    const char *word;
    Tok type;
};
// Read in both directions: keyword_or_identifier() goes from word to type, token_text() from type
// to word. The words must be lower-case, because the word looked up is folded first. Going back
// from a type, the first row wins, so Tok::number would give "inf".
constexpr KeywordRow kKeywords[] = {
    {"and", Tok::land},
    {"or", Tok::lor},
    {"unless", Tok::lunless},
    {"atan2", Tok::atan2},
    {"sum", Tok::sum},
    {"avg", Tok::avg},
    {"count", Tok::count},
    {"min", Tok::min},
    {"max", Tok::max},
    {"group", Tok::group},
    {"stddev", Tok::stddev},
    {"stdvar", Tok::stdvar},
    {"topk", Tok::topk},
    {"bottomk", Tok::bottomk},
    {"count_values", Tok::count_values},
    {"quantile", Tok::quantile},
    {"offset", Tok::offset},
    {"by", Tok::by},
    {"without", Tok::without},
    {"on", Tok::on},
    {"ignoring", Tok::ignoring},
    {"group_left", Tok::group_left},
    {"group_right", Tok::group_right},
    {"bool", Tok::kw_bool},
    {"start", Tok::start},
    {"end", Tok::end},
    {"inf", Tok::number},
    {"nan", Tok::number},
};

bool is_space(uint32_t r) { return r == ' ' || r == '\t' || r == '\n' || r == '\r'; }
bool is_digit(uint32_t r) { return r >= '0' && r <= '9'; }
// ASCII only, so a letter such as é outside a string or comment is an unexpected character. The
// colon is left out because label names may not hold it; the scan for metric names adds it itself.
bool is_alpha(uint32_t r) { return r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z'); }
bool is_alnum(uint32_t r) { return is_alpha(r) || is_digit(r); }
bool is_eol(uint32_t r) { return r == '\r' || r == '\n'; }

// Go's %#U: U+0041 'A' (the character only when printable).
std::string go_sharp_u(uint32_t r) {
    char buf[32];
    if (r == kEof) return "U+FFFFFFFFFFFFFFFF";
    // %04X pads to four digits but does not cut longer values: 'q' gives U+0071, and an emoji
    // gives five digits.
    snprintf(buf, sizeof buf, "U+%04X", r);
    std::string s = buf;
    if (go_is_print(r)) {
        s += " '";
        go_append_rune(&s, r);
        s += "'";
    }
    return s;
}

// The bytes from start_ to pos_ are the token being read; emit() cuts them off and moves start_
// up. What must be remembered between tokens (open brackets, braces, a duration that is due) is in
// the flags, so an object reads one text once. It keeps a view, so the text must outlive it.
class Lexer {
  public:
    explicit Lexer(std::string_view in) : in_(in) {}

    // The list is never empty and its last token is eof or error. Parser::peek() relies on this
    // when it clamps its index to the last token.
    std::vector<Token> run() {
        std::vector<Token> out;
        for (;;) {
            Token t = next_token();
            if (t.type == Tok::eof || t.type == Tok::error) {
                out.push_back(std::move(t));
                return out;
            }
            out.push_back(std::move(t));
        }
    }

  private:
    std::string_view in_;
    size_t pos_ = 0, start_ = 0;
    // Byte length of the last rune read, and 0 at the end of the text, so that backup() after kEof
    // moves nothing.
    int width_ = 0;
    int paren_depth_ = 0;
    // Flags, not counters: braces and brackets do not nest, and a second '[' or '{' inside an open
    // one is an error. got_colon_ tells whether the current brackets have had their ':'.
    bool brace_open_ = false, bracket_open_ = false, got_colon_ = false;
    // The quote that opened the current string; it alone closes the string, and of the quotes it
    // alone may be escaped there.
    uint32_t string_open_ = 0;

    uint32_t next() {
        if (pos_ >= in_.size()) {
            width_ = 0;
            return kEof;
        }
        uint32_t r = go_decode_rune(in_, pos_, &width_);
        pos_ += width_;
        return r;
    }
    // Undoes one next() only, since width_ remembers a single rune. peek() overwrites width_ too,
    // so a backup() after a peek() steps back by the width of the peeked rune, not of the one read
    // before it.
    void backup() { pos_ -= width_; }
    uint32_t peek() {
        uint32_t r = next();
        backup();
        return r;
    }
    // Takes one character if it is in the set, else leaves the position as it was. kEof matches
    // nothing, so accept_run() stops at the end of the text.
    bool accept(const char *valid) {
        uint32_t r = next();
        for (const char *v = valid; *v; v++)
            if (r == static_cast<unsigned char>(*v)) return true;
        backup();
        return false;
    }
    void accept_run(const char *valid) {
        while (accept(valid)) {}
    }
    // Must run before any skipping of blanks, or they would become part of the token's text. At
    // the end of the text it yields an empty token.
    Token emit(Tok t) {
        Token tok{t, static_cast<int>(start_), std::string(in_.substr(start_, pos_ - start_))};
        start_ = pos_;
        return tok;
    }
    // The position is where the current token starts, not where the bad character stands: an
    // unterminated string is reported at its opening quote.
    Token error(std::string msg) { return Token{Tok::error, static_cast<int>(start_), std::move(msg)}; }

    Token next_token() {
        for (;;) {
            // Tested before all else: right after '[' the next thing must be a duration, even if
            // it looks like a word or an operator.
            if (pending_duration_) return number_or_duration();
            if (brace_open_) {
                Token t;
                if (inside_braces(&t)) return t;
                continue;
            }
            // substr() with pos_ at the very end gives an empty view and does not throw, so no
            // separate end test is needed.
            if (in_.substr(pos_, 1) == "#") {
                skip_comment();
                continue;
            }
            uint32_t r = next();
            // Open braces are not tested here, because while they are open the text ends in
            // inside_braces(), which has its own message.
            if (r == kEof) {
                if (paren_depth_ != 0) return error("unclosed left parenthesis");
                if (bracket_open_) return error("unclosed left bracket");
                return emit(Tok::eof);
            }
            switch (r) {
            case ',': return emit(Tok::comma);
            case '*': return emit(Tok::mul);
            case '/': return emit(Tok::div);
            case '%': return emit(Tok::mod);
            case '+': return emit(Tok::add);
            case '-': return emit(Tok::sub);
            case '^': return emit(Tok::pow);
            case '=': {
                uint32_t t = peek();
                if (t == '=') {
                    next();
                    return emit(Tok::eqlc);
                }
                // Regex matching belongs inside braces, where inside_braces() reads "=~"; out here
                // it is an error. A lone '=' does become a token, but it has no row in the
                // parser's operator table.
                if (t == '~') return error("unexpected character after '=': " + go_quote_rune(t));
                return emit(Tok::eql);
            }
            case '!': {
                uint32_t t = next();
                if (t == '=') return emit(Tok::neq);
                return error("unexpected character after '!': " + go_quote_rune(t));
            }
            case '<':
                if (peek() == '=') {
                    next();
                    return emit(Tok::lte);
                }
                return emit(Tok::lss);
            case '>':
                if (peek() == '=') {
                    next();
                    return emit(Tok::gte);
                }
                return emit(Tok::gtr);
            case '"':
            case '\'': string_open_ = r; return quoted_string();
            case '`': string_open_ = r; return raw_string();
            case '(': paren_depth_++; return emit(Tok::lparen);
            case ')': {
                // emit() runs before the depth test and moves start_ past the parenthesis, so the
                // error for "1)" carries offset 2, one past the ')' at offset 1.
                Token t = emit(Tok::rparen);
                if (--paren_depth_ < 0) return error("unexpected right parenthesis " + go_quote_rune(r));
                return t;
            }
            case '{': brace_open_ = true; return emit(Tok::lbrace);
            case '[': {
                if (bracket_open_) return error("unexpected left bracket " + go_quote_rune(r));
                // Each pair of brackets may have one colon of its own, so the flag starts afresh
                // here.
                got_colon_ = false;
                Token t = emit(Tok::lbracket);
                while (is_space(peek())) next();
                // The '[' token is already cut; moving start_ over the blanks keeps them out of
                // the duration's text, so "[ 5m]" yields "5m".
                start_ = pos_;
                bracket_open_ = true;
                pending_duration_ = true;
                return t;
            }
            case ']':
                if (!bracket_open_) return error("unexpected right bracket " + go_quote_rune(r));
                bracket_open_ = false;
                return emit(Tok::rbracket);
            case '@': return emit(Tok::at);
            default: break;
            }
            if (is_space(r)) {
                while (is_space(peek())) next();
                start_ = pos_;
                continue;
            }
            // After '.', peek() has set width_ to that of the digit. backup() still lands on the
            // '.', since both are one byte long.
            if (is_digit(r) || (r == '.' && is_digit(peek()))) {
                backup();
                return number_or_duration();
            }
            if (is_alpha(r) || r == ':') {
                if (!bracket_open_) {
                    backup();
                    return keyword_or_identifier();
                }
                // The colon parts a subquery's range from its step, as in [5m:1m]; a second one in
                // the same brackets is refused.
                if (got_colon_) return error("unexpected colon " + go_quote_rune(r));
                got_colon_ = true;
                return emit(Tok::colon);
            }
            return error("unexpected character: " + go_quote_rune(r));
        }
    }

    // Set by '[' and cleared by number_or_duration(), so it governs exactly one token.
    bool pending_duration_ = false;

    void skip_comment() {
        pos_ += 1;
        // The line break itself is given back and is then skipped as white space by the caller's
        // next round.
        for (uint32_t r = next(); !is_eol(r) && r != kEof; r = next()) {}
        backup();
        start_ = pos_;
    }

    // The state after '{': label names, matchers, strings and commas.
    bool inside_braces(Token *out) {
        // False means that only blanks or a comment were skipped and *out is not set; next_token()
        // then loops and comes back here while the braces are open.
        if (in_.substr(pos_, 1) == "#") {
            skip_comment();
            return false;
        }
        uint32_t r = next();
        if (r == kEof) {
            *out = error("unexpected end of input inside braces");
            return true;
        }
        if (is_space(r)) {
            while (is_space(peek())) next();
            start_ = pos_;
            return false;
        }
        if (is_alpha(r)) {
            // No keyword lookup here, so {by="x"} has the plain identifier "by" as its label. The
            // scan stops at a colon.
            while (is_alnum(next())) {}
            backup();
            *out = emit(Tok::identifier);
            return true;
        }
        switch (r) {
        case ',': *out = emit(Tok::comma); return true;
        case '"':
        case '\'':
            string_open_ = r;
            *out = quoted_string();
            return true;
        case '`':
            string_open_ = r;
            *out = raw_string();
            return true;
        case '=':
            if (next() == '~') {
                *out = emit(Tok::eql_regex);
                return true;
            }
            backup();
            *out = emit(Tok::eql);
            return true;
        case '!': {
            uint32_t nr = next();
            if (nr == '~') {
                *out = emit(Tok::neq_regex);
            } else if (nr == '=') {
                *out = emit(Tok::neq);
            } else {
                *out = error("unexpected character after '!' inside braces: " + go_quote_rune(nr));
            }
            return true;
        }
        case '{': *out = error("unexpected left brace " + go_quote_rune(r)); return true;
        case '}':
            brace_open_ = false;
            *out = emit(Tok::rbrace);
            return true;
        default: *out = error("unexpected character inside braces: " + go_quote_rune(r)); return true;
        }
    }

    // The escape after a backslash; an empty text when it is well-formed.
    std::string escape() {
        // Checks the escape but decodes nothing: the token keeps its raw bytes, and the parser's
        // unquote() turns them into characters later, trusting what was checked here.
        uint32_t ch = next();
        int n;
        uint32_t base, max;
        switch (ch) {
        case 'a':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case 'v':
        case '\\': return {};
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        // The digit already read is the first of the three. The x, u and U cases must read their
        // first digit before the loop starts.
        case '7': n = 3, base = 8, max = 255; break;
        case 'x': ch = next(), n = 2, base = 16, max = 255; break;
        case 'u': ch = next(), n = 4, base = 16, max = 0x10FFFF; break;
        case 'U': ch = next(), n = 8, base = 16, max = 0x10FFFF; break;
        case kEof: return "escape sequence not terminated";
        default:
            if (ch == string_open_) return {};
            return "unknown escape sequence " + go_sharp_u(ch);
        }
        uint32_t x = 0;
        while (n > 0) {
            // A character that is no hex digit counts as 16, which is not below any base used
            // here, so one comparison catches both it and an 8 in an octal escape.
            uint32_t d = ch >= '0' && ch <= '9'   ? ch - '0'
                         : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                         : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                  : 16;
            if (d >= base) {
                if (ch == kEof) return "escape sequence not terminated";
                return "illegal character " + go_sharp_u(ch) + " in escape sequence";
            }
            x = x * base + d;
            // Reads on only while digits are still due, so the character after the escape stays
            // unread. "\101" gives 1, 8, 65. Eight hex digits just fit 32 bits.
            if (--n > 0) ch = next();
        }
        // Three octal digits can reach 511, so "\400", which is 256, fails here. Surrogate halves
        // are not characters by themselves and are refused as well.
        if (x > max || (x >= 0xD800 && x < 0xE000)) return "escape sequence is an invalid Unicode code point";
        return {};
    }

    Token quoted_string() {
        for (;;) {
            uint32_t r = next();
            // The backslash is handled before the closing quote is looked for, so an escaped quote
            // does not end the string.
            if (r == '\\') {
                std::string e = escape();
                if (!e.empty()) return error(e);
                continue;
            }
            if (r == kRuneError) return error("invalid UTF-8 rune");
            if (r == kEof || r == '\n') return error("unterminated quoted string");
            if (r == string_open_) break;
        }
        return emit(Tok::string);
    }

    // Backslashes are ordinary here and line breaks are allowed; nothing but the closing backquote
    // ends the string.
    Token raw_string() {
        for (;;) {
            uint32_t r = next();
            if (r == kRuneError) return error("invalid UTF-8 rune");
            if (r == kEof) return error("unterminated raw string");
            if (r == string_open_) break;
        }
        return emit(Tok::string);
    }

    // True when a number ends cleanly. On false, pos_ stays after the digits, so for "5m" the
    // duration scan goes on at the 'm'.
    bool scan_number() {
        const char *digits = "0123456789";
        if (accept("0") && accept("xX")) digits = "0123456789abcdefABCDEF";
        accept_run(digits);
        if (accept(".")) accept_run(digits);
        if (accept("eE")) {
            accept("+-");
            accept_run("0123456789");
        }
        return !is_alnum(peek());
    }

    bool accept_remaining_duration() {
        if (!accept("smhdwy")) return false;
        // Turns 'm' into "ms".
        accept("s");
        while (accept("0123456789")) {
            while (accept("0123456789")) {}
            // A year may only come first: "1y2d" passes, "1d2y" does not.
            if (!accept("smhdw")) return false;
            accept("s");
        }
        // Uses next(), so one rune beyond the duration is consumed. On success the caller must
        // back up; on failure the rune stays in the quoted text, so "5mx" is shown whole.
        return !is_alnum(next());
    }

    Token number_or_duration() {
        if (pending_duration_) {
            pending_duration_ = false;
            // "[5]" ends here: a clean number in this place lacks its unit.
            if (scan_number()) return error("missing unit character in duration");
            if (!accept_remaining_duration())
                return error("bad duration syntax: " + go_quote(in_.substr(start_, pos_ - start_)));
            backup();
            return emit(Tok::duration);
        }
        if (scan_number()) return emit(Tok::number);
        if (accept_remaining_duration()) {
            backup();
            return emit(Tok::duration);
        }
        return error("bad number or duration syntax: " + go_quote(in_.substr(start_, pos_ - start_)));
    }

    Token keyword_or_identifier() {
        for (;;) {
            uint32_t r = next();
            if (is_alnum(r) || r == ':') continue;
            backup();
            break;
        }
        std::string_view word = in_.substr(start_, pos_ - start_);
        std::string lower(word);
        for (char &c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // The comparison uses the folded word, but emit() keeps the query's spelling, so SUM is
        // Tok::sum with the text "SUM". No keyword holds a colon, so a word with one goes on to
        // the last line.
        for (const KeywordRow &k : kKeywords)
            if (lower == k.word) return emit(k.type);
        return emit(word.find(':') == std::string_view::npos ? Tok::identifier : Tok::metric_identifier);
    }
};

}  // namespace

// These range tests depend on the order of the Tok enumeration; a new kind must go inside the
// right group. This range takes in '@' and the regex matchers, which are not binary operators, but
// not the plain '='.
bool is_operator(Tok t) { return t >= Tok::add && t <= Tok::lunless; }
bool is_comparison(Tok t) { return t >= Tok::eqlc && t <= Tok::gtr; }
bool is_set_op(Tok t) { return t == Tok::land || t == Tok::lor || t == Tok::lunless; }
bool is_aggregator(Tok t) { return t >= Tok::avg && t <= Tok::topk; }

// Gives an empty string for kinds that have neither a symbol here nor a row in the keyword table,
// such as Tok::lparen.
const char *token_text(Tok t) {
    switch (t) {
    case Tok::add: return "+";
    case Tok::sub: return "-";
    case Tok::mul: return "*";
    case Tok::div: return "/";
    case Tok::mod: return "%";
    case Tok::pow: return "^";
    case Tok::eqlc: return "==";
    case Tok::neq: return "!=";
    case Tok::lte: return "<=";
    case Tok::lss: return "<";
    case Tok::gte: return ">=";
    case Tok::gtr: return ">";
    default: break;
    }
    for (const KeywordRow &k : kKeywords)  // the words: and, atan2, sum, ...
        if (k.type == t) return k.word;
    return "";
}
bool is_keyword(Tok t) { return t >= Tok::kw_bool && t <= Tok::without; }

// Texts of more than 10 bytes get "..." appended; one of exactly 10 does not. Keywords, operators
// and aggregators appear in the query's own spelling, since the text is used and not token_text().
std::string describe(const Token &t) {
    switch (t.type) {
    case Tok::eof: return "end of input";
    case Tok::error: return "error " + t.text;
    case Tok::identifier: return "identifier " + go_quote(t.text);
    case Tok::metric_identifier: return "metric identifier " + go_quote(t.text);
    case Tok::number:
        return "number " + go_quote(t.text, t.text.size() > 10 ? 10 : -1) + (t.text.size() > 10 ? "..." : "");
    case Tok::string:
        return "string " + go_quote(t.text, t.text.size() > 10 ? 10 : -1) + (t.text.size() > 10 ? "..." : "");
    case Tok::duration:
        return "duration " + go_quote(t.text, t.text.size() > 10 ? 10 : -1) + (t.text.size() > 10 ? "..." : "");
    default: break;
    }
    if (is_keyword(t.type)) return "<" + t.text + ">";
    if (is_operator(t.type)) return "<op:" + t.text + ">";
    if (is_aggregator(t.type)) return "<aggr:" + t.text + ">";
    return go_quote(t.text, t.text.size() > 10 ? 10 : -1) + (t.text.size() > 10 ? "..." : "");
}

// Each token owns a copy of its bytes, so the list may outlive the text.
std::vector<Token> lex(std::string_view text) { return Lexer(text).run(); }

}  // namespace vs::promql
