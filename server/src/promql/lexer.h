// The tokens of PromQL, read as Prometheus 2.42's lexer reads them: the same
// token boundaries, the same rules for numbers and durations (a number
// followed by a unit is a duration; "5" in brackets is "missing unit
// character in duration"), the same escapes in strings, the same error
// texts. Keywords are case-insensitive, inside braces every word is a label
// name. Comments (# to the end of the line) are skipped.
//
// The whole text is read at once; a lexing error ends the token list with
// an error token that holds the message, at the position Prometheus reports.
#ifndef VORLUME_SERVER_PROMQL_LEXER_H
#define VORLUME_SERVER_PROMQL_LEXER_H

#include <string>
#include <string_view>
#include <vector>

namespace vs::promql {

// The kinds of token. An operator's or aggregator's is also what the syntax
// tree keeps of it (ast.h's Node::op).
enum class Tok {
    eof,
    error,
    identifier,
    metric_identifier,
    number,
    string,
    duration,
    lparen,
    rparen,
    lbrace,
    rbrace,
    lbracket,
    rbracket,
    comma,
    colon,
    eql,
    // operators
    add,
    sub,
    mul,
    div,
    mod,
    pow,
    eqlc,
    neq,
    lte,
    lss,
    gte,
    gtr,
    eql_regex,
    neq_regex,
    at,
    atan2,
    land,
    lor,
    lunless,
    // aggregators
    avg,
    bottomk,
    count,
    count_values,
    group,
    max,
    min,
    quantile,
    stddev,
    stdvar,
    sum,
    topk,
    // keywords
    kw_bool,
    by,
    group_left,
    group_right,
    ignoring,
    offset,
    on,
    without,
    // @ preprocessors
    start,
    end,
};

struct Token {
    Tok type;
    int pos;           // byte offset of the token (of the error, for Tok::error)
    std::string text;  // the bytes of the token, or the error message
};

bool is_operator(Tok t);
bool is_comparison(Tok t);  // == != <= < >= >
bool is_set_op(Tok t);      // and or unless
bool is_aggregator(Tok t);
bool is_keyword(Tok t);

// An operator or aggregator as Prometheus writes it: "+", "==", "and",
// "sum" (lower-case, whatever the query's case).
const char *token_text(Tok t);

// How Prometheus describes a token in "unexpected ..." messages:
// `identifier "foo"`, `"("`, `<op:+>`, `<aggr:sum>`, `<by>`, `end of input`.
std::string describe(const Token &t);

// Every token of text, ending with Tok::eof or Tok::error.
std::vector<Token> lex(std::string_view text);

}  // namespace vs::promql

#endif
