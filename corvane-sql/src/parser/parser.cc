/*
 * Turns SQL text into syntax trees by recursive descent, with a precedence climb for expressions.
 * The entry points tokenize the whole text first, then give the tokens to a fresh Parser and ask
 * it for a statement list, one query or one expression. Inside the parser, the methods share one
 * cursor, pos_, over a token list that does not change after construction: they look ahead with
 * peek, is_word and is_op, and step over what they recognise. Nested constructs call enter() and
 * then hold a DepthGuard, which keeps the recursion within max_nesting. Errors travel back as
 * Result or Status values that name the token found and its position. The last two functions sort
 * parsed statements for callers that accept a single read-only one.
 */
#include "corvane-sql/src/parser/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "corvane-base/src/text.h"
#include "corvane-sql/src/parser/expr.h"
#include "corvane-sql/src/parser/lexer.h"

namespace corvane::sql {
namespace parser_detail {

// Words that end an expression or a FROM item, so they never serve as an
// implicit alias.
constexpr std::array<std::string_view, 44> kClauseWords = {
    "select", "from", "where", "group", "having", "order", "limit", "offset", "union", "except",
    "intersect", "join", "inner", "left", "right", "full", "cross", "natural", "on", "using",
    "window", "qualify", "as", "and", "or", "not", "is", "in", "like", "ilike",
    "between", "then", "else", "when", "end", "asc", "desc", "nulls", "filter", "over",
    "with", "values", "fetch", "lateral"};

// Words that cannot start an expression.
constexpr std::array<std::string_view, 27> kReservedInExpr = {
    "select", "from", "where", "group", "having", "order", "limit", "offset", "union", "except",
    "intersect", "join", "on", "using", "as", "and", "or", "is", "in", "like", "ilike",
    "between", "then", "else", "when", "end", "with"};

// Leading words of statements that parse as opaque `other` statements.
constexpr std::array<std::string_view, 42> kOtherStatementWords = {
    "insert", "update", "delete", "merge", "upsert", "replace", "drop", "alter", "truncate", "set",
    "show", "copy", "attach", "detach", "pragma", "begin", "commit", "rollback", "start", "end",
    "savepoint", "release", "grant", "revoke", "vacuum", "analyze", "reindex", "use", "call",
    "declare", "prepare", "execute", "deallocate", "load", "install", "cache", "uncache", "kill",
    "lock", "unload", "discard", "comment"};

// Whether `text` spells the lower-case `word` in any letter case.
bool spells(std::string_view text, std::string_view word) {
  // Only `text` is folded below, so `word` must already be lower case: passing "Select" as `word`
  // would match nothing. The folding covers A to Z by hand, so it needs no allocation and does not
  // depend on the locale; other bytes must match exactly.
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[i]) return false;
  }
  return true;
}

// Linear search that ignores the letter case of `word`. The entries of `list` have to be lower
// case, because spells() compares against them as they stand.
bool word_in(std::string_view word, auto const& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return spells(word, w); });
}

// Recursive-descent parser for a single token list. A method that succeeds leaves pos_ on the
// first token it did not use, and its caller decides whether that token may follow. After an error
// pos_ may stand anywhere, so a caller that wants to try another reading has to restore it, as
// table_factor does.
class Parser {
 public:
  Parser(std::vector<Token> tokens, std::size_t max_nesting) : toks_(std::move(tokens)), max_nesting_(max_nesting) {}

  // Reads statements separated by semicolons until the end token. Empty statements are skipped, so
  // empty input or ";;" gives an empty vector rather than an error.
  Result<std::vector<Statement>> statements() {
    std::vector<Statement> out;
    while (true) {
      while (is_op(";")) ++pos_;
      if (peek().kind == TokenKind::end) return out;
      CORVANE_ASSIGN_OR_RETURN(Statement st, statement());
      out.push_back(std::move(st));
      if (peek().kind == TokenKind::end) return out;
      // Two statements need a semicolon between them. In "SELECT 1 SELECT 2" the second SELECT is
      // a clause word, so it is not taken as an alias of 1, and the parse stops here with an
      // error.
      if (!is_op(";")) return expected("end of statement");
    }
  }

  // Accepts one query with any number of semicolons after it. Other tokens left over are an error,
  // which is how clauses in the wrong order or given twice come to light.
  Result<Query> whole_query() {
    CORVANE_ASSIGN_OR_RETURN(Query q, query());
    while (is_op(";")) ++pos_;
    if (peek().kind != TokenKind::end) return expected("end of statement");
    return q;
  }

  // Unlike whole_query, this allows no trailing semicolon: the expression has to reach the end
  // token.
  Result<Expr> whole_expr() {
    CORVANE_ASSIGN_OR_RETURN(Expr e, expr());
    if (peek().kind != TokenKind::end) return expected("end of expression");
    return e;
  }

 private:
  // Not modified after construction. Methods rely on this when they keep a `const Token&` from
  // peek() and still read it after moving pos_.
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  // Number of DepthGuards now alive, which is the current nesting level.
  std::size_t depth_ = 0;
  std::size_t max_nesting_;

  // Raises the depth for the length of a scope and lowers it on every way out, including the early
  // returns on errors. A failed attempt therefore leaves depth_ as it was, and only pos_ has to be
  // restored.
  struct DepthGuard {
    std::size_t& depth;
    explicit DepthGuard(std::size_t& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  };

  const Token& peek(std::size_t ahead = 0) const {
    // The index is clamped to the last token, so looking too far ahead keeps giving that token and
    // callers need no bounds check. The loops rely on it being the end token. The list must not be
    // empty, since size() - 1 would then wrap around.
    const std::size_t i = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  // True only for unquoted words, so a quoted "select" is a name and does not act as a keyword.
  // `w` must be lower case.
  bool is_word(std::string_view w, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == TokenKind::word && spells(t.text, w);
  }
  bool is_op(std::string_view o, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == TokenKind::op && t.text == o;
  }
  // Steps over the word if it is next and otherwise leaves pos_ alone. Several callers ignore the
  // result, which is how optional noise words such as OUTER are skipped.
  bool accept_word(std::string_view w) {
    if (!is_word(w)) return false;
    ++pos_;
    return true;
  }
  bool accept_op(std::string_view o) {
    if (!is_op(o)) return false;
    ++pos_;
    return true;
  }
  // Builds the error for the token at pos_ without moving. Where pos_ stands at the call decides
  // which token and position the user sees, so some callers step back first.
  std::unexpected<Error> expected(std::string_view what) const {
    const Token& t = peek();
    return fail(ErrorKind::invalid_request, fmt::format("Expected {}, found {} at line {}, column {}", what,
                                                        describe_token(t), t.line, t.column));
  }
  Status expect_word(std::string_view w) {
    if (accept_word(w)) return {};
    std::string upper(w);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and a plain char can be negative.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return expected(upper);
  }
  Status expect_op(std::string_view o) {
    if (accept_op(o)) return {};
    return expected(fmt::format("'{}'", o));
  }
  // Only checks the limit; the DepthGuard declared after it does the counting. Both are needed, in
  // this order. With max_nesting_ at 2, two guards can be alive and the third enter() fails
  // because depth_ is already 2.
  Status enter() {
    if (depth_ >= max_nesting_) {
      const Token& t = peek();
      return fail(ErrorKind::invalid_request, fmt::format("SQL nesting exceeds the limit of {} at line {}, column {}",
                                                          max_nesting_, t.line, t.column));
    }
    return {};
  }

  bool at_ident() const { return peek().kind == TokenKind::word || peek().kind == TokenKind::quoted_ident; }

  // Takes any word, even a keyword such as SELECT; callers that must keep keywords out check
  // first. The text is passed on as written, with a quote of 0 for a bare word and the quote
  // character for a quoted one, so later code can tell them apart.
  Result<Ident> ident() {
    const Token& t = peek();
    if (t.kind == TokenKind::word) {
      ++pos_;
      return Ident{t.text, 0};
    }
    if (t.kind == TokenKind::quoted_ident) {
      ++pos_;
      return Ident{t.text, t.quote};
    }
    return expected("an identifier");
  }

  // Reads a dotted name of any length, such as a.b.c as three parts. A dot must be followed by
  // another identifier; the wildcard form a.* is handled in name_expr instead.
  Result<ObjectName> object_name() {
    ObjectName name;
    CORVANE_ASSIGN_OR_RETURN(Ident first, ident());
    name.parts.push_back(std::move(first));
    while (is_op(".")) {
      ++pos_;
      CORVANE_ASSIGN_OR_RETURN(Ident part, ident());
      name.parts.push_back(std::move(part));
    }
    return name;
  }

  // ---------------------------------------------------------------- statements

  Result<Statement> statement() {
    const Token& t = peek();
    if (t.kind != TokenKind::word && !is_op("(")) return expected("an SQL statement");
    // The opening token is only looked at, because set_expr needs to see the parenthesis, SELECT
    // or VALUES itself.
    if (is_op("(") || is_word("select") || is_word("values")) return query_statement(std::nullopt);
    // WITH can lead either a query or a statement such as INSERT, and the two can be told apart
    // only after the whole clause. That is why it is parsed here rather than through query().
    if (is_word("with")) {
      ++pos_;
      CORVANE_ASSIGN_OR_RETURN(With with, with_clause());
      // For "WITH x AS (SELECT 1) INSERT ..." the parsed clause is dropped and the result is an
      // `other` statement with keyword INSERT, so is_read_only_statement turns it down.
      if (peek().kind == TokenKind::word && word_in(peek().text, kOtherStatementWords)) {
        return other_statement(ascii_upper_word(peek().text));
      }
      return query_statement(std::move(with));
    }
    if (is_word("explain")) {
      ++pos_;
      Statement st;
      st.kind = Statement::Kind::explain;
      // The options may come in any order and may repeat; a later FORMAT replaces an earlier one.
      // FORMAT counts as an option only when a word or quoted identifier follows it.
      while (true) {
        if (accept_word("analyze")) {
          st.analyze = true;
        } else if (accept_word("verbose")) {
          st.verbose = true;
        } else if (is_word("format") && at_ident_ahead(1)) {
          ++pos_;
          CORVANE_ASSIGN_OR_RETURN(Ident f, ident());
          st.format = f.value;
        } else {
          break;
        }
      }
      // EXPLAIN calls statement() again, so a chain such as EXPLAIN EXPLAIN ... would recurse
      // without bound if it did not count towards the nesting limit.
      CORVANE_TRY(enter());
      DepthGuard guard(depth_);
      CORVANE_ASSIGN_OR_RETURN(Statement inner, statement());
      st.inner = std::move(inner);
      return st;
    }
    if (is_word("describe") || is_word("desc")) {
      ++pos_;
      accept_word("table");
      Statement st;
      st.kind = Statement::Kind::describe;
      CORVANE_ASSIGN_OR_RETURN(st.name, object_name());
      return st;
    }
    // The forms of CREATE are told apart by looking ahead, with nothing consumed. If none fits,
    // other_statement can still start from the CREATE token itself.
    if (is_word("create")) {
      if (is_word("schema", 1)) {
        pos_ += 2;
        Statement st;
        st.kind = Statement::Kind::create_schema;
        if (accept_word("if")) {
          CORVANE_TRY(expect_word("not"));
          CORVANE_TRY(expect_word("exists"));
          st.if_not_exists = true;
        }
        CORVANE_ASSIGN_OR_RETURN(st.name, object_name());
        return st;
      }
      const bool or_replace = is_word("or", 1) && is_word("replace", 2);
      // VIEW is at offset 1 in CREATE VIEW and at offset 3 in CREATE OR REPLACE VIEW. The tokens
      // to skip are one more than that offset, so 2 or 4.
      if (is_word("view", or_replace ? 3 : 1)) {
        pos_ += or_replace ? 4 : 2;
        Statement st;
        st.kind = Statement::Kind::create_view;
        st.or_replace = or_replace;
        if (accept_word("if")) {
          CORVANE_TRY(expect_word("not"));
          CORVANE_TRY(expect_word("exists"));
          st.if_not_exists = true;
        }
        CORVANE_ASSIGN_OR_RETURN(st.name, object_name());
        if (accept_op("(")) {
          CORVANE_ASSIGN_OR_RETURN(st.view_columns, ident_list_rest());
        }
        CORVANE_TRY(expect_word("as"));
        CORVANE_ASSIGN_OR_RETURN(Query q, query());
        st.query = std::move(q);
        return st;
      }
      std::string keyword = "CREATE";
      // The second word becomes part of the keyword, so "create table t (a int)" is reported as
      // CREATE TABLE.
      if (peek(1).kind == TokenKind::word) keyword += " " + ascii_upper_word(peek(1).text);
      return other_statement(std::move(keyword));
    }
    if (word_in(t.text, kOtherStatementWords)) return other_statement(ascii_upper_word(t.text));
    return expected("an SQL statement");
  }

  static std::string ascii_upper_word(std::string_view w) {
    std::string s(w);
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }

  // Same test as at_ident(), but for a token further ahead and without consuming anything.
  bool at_ident_ahead(std::size_t ahead) const {
    const Token& t = peek(ahead);
    return t.kind == TokenKind::word || t.kind == TokenKind::quoted_ident;
  }

  // Skips the tokens of a statement we do not parse, up to the next
  // top-level semicolon.
  Result<Statement> other_statement(std::string keyword) {
    // The statement keeps only its keyword; the skipped tokens are not stored or checked.
    Statement st;
    st.kind = Statement::Kind::other;
    st.keyword = std::move(keyword);
    int depth = 0;
    while (peek().kind != TokenKind::end) {
      // The semicolon is left in place, since statements() expects to find it between two
      // statements. One inside parentheses does not end the statement, because `depth` is above 0
      // there.
      if (depth == 0 && is_op(";")) break;
      if (is_op("(")) ++depth;
      if (is_op(")")) --depth;
      ++pos_;
    }
    return st;
  }

  Result<Statement> query_statement(std::optional<With> with) {
    CORVANE_ASSIGN_OR_RETURN(Query q, query_after_with(std::move(with)));
    Statement st;
    st.kind = Statement::Kind::query;
    st.query = std::move(q);
    return st;
  }

  // ---------------------------------------------------------------- queries

  Result<Query> query() {
    std::optional<With> with;
    if (accept_word("with")) {
      CORVANE_ASSIGN_OR_RETURN(With w, with_clause());
      with = std::move(w);
    }
    return query_after_with(std::move(with));
  }

  // Expects WITH to be consumed already. Each CTE body goes through query(), so a body starting
  // with INSERT or UPDATE is an error here.
  Result<With> with_clause() {
    With with;
    with.recursive = accept_word("recursive");
    do {
      Cte cte;
      CORVANE_ASSIGN_OR_RETURN(cte.alias.name, ident());
      if (accept_op("(")) {
        CORVANE_ASSIGN_OR_RETURN(cte.alias.columns, ident_list_rest());
      }
      CORVANE_TRY(expect_word("as"));
      // When neither form is written, `materialized` keeps its initial value. NOT is consumed only
      // together with MATERIALIZED; otherwise it stays for the "(" check below to report.
      if (accept_word("materialized")) {
        cte.materialized = true;
      } else if (is_word("not") && is_word("materialized", 1)) {
        pos_ += 2;
        cte.materialized = false;
      }
      CORVANE_TRY(expect_op("("));
      CORVANE_ASSIGN_OR_RETURN(Query q, query());
      CORVANE_TRY(expect_op(")"));
      cte.query = std::move(q);
      with.ctes.push_back(std::move(cte));
    } while (accept_op(","));
    return with;
  }

  // Needs at least one identifier, so "()" is an error, and so is a trailing comma, because an
  // identifier must follow it.
  Result<std::vector<Ident>> ident_list_rest() {  // after "(", consumes ")"
    std::vector<Ident> out;
    do {
      CORVANE_ASSIGN_OR_RETURN(Ident id, ident());
      out.push_back(std::move(id));
    } while (accept_op(","));
    CORVANE_TRY(expect_op(")"));
    return out;
  }

  // Parses everything after the WITH clause. Both query() and statement() come through here, so
  // this is where each query level is counted against the nesting limit.
  Result<Query> query_after_with(std::optional<With> with) {
    CORVANE_TRY(enter());
    DepthGuard guard(depth_);
    Query q;
    q.with = std::move(with);
    // ORDER BY, LIMIT and OFFSET are read after the complete set expression, so in "a UNION b
    // ORDER BY 1" they belong to the whole union. To sort one side alone, that side needs its own
    // parentheses.
    CORVANE_ASSIGN_OR_RETURN(q.body, set_expr(0));
    if (is_word("order") && is_word("by", 1)) {
      pos_ += 2;
      CORVANE_ASSIGN_OR_RETURN(q.order_by, order_by_list());
    }
    // Two rounds let LIMIT and OFFSET come in either order. For "OFFSET 5 LIMIT 10", round 0 finds
    // no LIMIT and reads the offset 5, then round 1 reads the limit 10.
    for (int round = 0; round < 2; ++round) {
      if (!q.limit && accept_word("limit")) {
        if (accept_word("all")) {
          // LIMIT ALL: no limit
        } else {
          CORVANE_ASSIGN_OR_RETURN(Expr e, expr());
          q.limit = std::move(e);
          if (accept_op(",")) {  // LIMIT offset, count
            CORVANE_ASSIGN_OR_RETURN(Expr count, expr());
            // The first number turns out to be the offset: "LIMIT 5, 10" ends with offset 5 and
            // limit 10. The old limit has to be moved out before the count replaces it.
            q.offset = std::move(*q.limit);
            q.limit = std::move(count);
          }
        }
      }
      if (!q.offset && accept_word("offset")) {
        CORVANE_ASSIGN_OR_RETURN(Expr e, expr());
        q.offset = std::move(e);
        if (!accept_word("rows")) accept_word("row");
      }
    }
    return q;
  }

  Result<std::vector<OrderByItem>> order_by_list() {
    std::vector<OrderByItem> out;
    do {
      OrderByItem item;
      CORVANE_ASSIGN_OR_RETURN(item.expr, expr());
      // The direction and NULLS placement are stored only when written; otherwise the fields keep
      // their initial values and no default is chosen here.
      if (accept_word("asc")) item.asc = true;
      else if (accept_word("desc")) item.asc = false;
      if (accept_word("nulls")) {
        if (accept_word("first")) item.nulls_first = true;
        else if (accept_word("last")) item.nulls_first = false;
        else return expected("FIRST or LAST");
      }
      out.push_back(std::move(item));
    } while (accept_op(","));
    return out;
  }

  // INTERSECT binds tighter than UNION and EXCEPT, which share one level. Both values are above 0,
  // the starting minimum, so set_expr(0) takes all three.
  static int set_precedence(std::string_view op) { return op == "INTERSECT" ? 20 : 10; }

  // Precedence climb over set operations: reads one operand, then keeps folding operators that
  // bind tighter than `min_prec` into `left`.
  Result<SetExpr> set_expr(int min_prec) {
    SetExpr left;
    if (is_word("select")) {
      CORVANE_ASSIGN_OR_RETURN(Select s, select());
      left.kind = SetExpr::Kind::select;
      left.select = std::move(s);
    } else if (accept_word("values")) {
      left.kind = SetExpr::Kind::values;
      // A row needs at least one expression. The rows are not compared with each other, so rows of
      // different lengths pass the parser.
      do {
        CORVANE_TRY(expect_op("("));
        std::vector<Expr> row;
        do {
          CORVANE_ASSIGN_OR_RETURN(Expr e, expr());
          row.push_back(std::move(e));
        } while (accept_op(","));
        CORVANE_TRY(expect_op(")"));
        left.values.push_back(std::move(row));
      } while (accept_op(","));
    } else if (accept_op("(")) {
      CORVANE_ASSIGN_OR_RETURN(Query q, query());
      CORVANE_TRY(expect_op(")"));
      left.kind = SetExpr::Kind::query;
      left.query = std::move(q);
    } else {
      return expected("SELECT, VALUES, or a subquery in the query body");
    }
    while (true) {
      std::string op;
      if (is_word("union")) op = "UNION";
      else if (is_word("except")) op = "EXCEPT";
      else if (is_word("intersect")) op = "INTERSECT";
      else break;
      const int prec = set_precedence(op);
      // Stopping at equal precedence makes the operators group to the left. In "a UNION b EXCEPT
      // c" the right side is read with minimum 10 and stops at EXCEPT (10), giving (a UNION b)
      // EXCEPT c. In "a UNION b INTERSECT c" INTERSECT (20) passes, giving a UNION (b INTERSECT
      // c).
      if (prec <= min_prec) break;
      ++pos_;
      std::string quantifier;
      if (accept_word("all")) quantifier = "ALL";
      else if (accept_word("distinct")) quantifier = "DISTINCT";
      CORVANE_TRY(enter());
      // Lives for one turn of the loop, so a long flat chain of unions does not add up levels;
      // only the recursion into the right operand counts.
      DepthGuard guard(depth_);
      CORVANE_ASSIGN_OR_RETURN(SetExpr right, set_expr(prec));
      SetExpr combined;
      combined.kind = SetExpr::Kind::set_operation;
      combined.op = op;
      combined.quantifier = quantifier;
      combined.left = std::move(left);
      combined.right = std::move(right);
      left = std::move(combined);
    }
    return left;
  }

  // The clauses are tried once, in a fixed order. A clause out of place, such as WHERE after GROUP
  // BY, is not consumed, and the caller then reports it as an unexpected token.
  Result<Select> select() {
    CORVANE_TRY(expect_word("select"));
    Select s;
    if (accept_word("distinct")) s.distinct = true;
    else accept_word("all");
    do {
      CORVANE_ASSIGN_OR_RETURN(SelectItem item, select_item());
      s.projection.push_back(std::move(item));
    } while (accept_op(","));
    if (accept_word("from")) {
      do {
        CORVANE_ASSIGN_OR_RETURN(TableWithJoins t, table_with_joins());
        s.from.push_back(std::move(t));
      } while (accept_op(","));
    }
    if (accept_word("where")) {
      CORVANE_ASSIGN_OR_RETURN(Expr e, expr());
      s.where = std::move(e);
    }
    // GROUP and BY are checked together, so a lone GROUP is left where it is and reported by the
    // caller.
    if (is_word("group") && is_word("by", 1)) {
      pos_ += 2;
      do {
        CORVANE_ASSIGN_OR_RETURN(Expr e, expr());
        s.group_by.push_back(std::move(e));
      } while (accept_op(","));
    }
    if (accept_word("having")) {
      CORVANE_ASSIGN_OR_RETURN(Expr e, expr());
      s.having = std::move(e);
    }
    if (accept_word("window")) {
      do {
        NamedWindow w;
        CORVANE_ASSIGN_OR_RETURN(w.name, ident());
        CORVANE_TRY(expect_word("as"));
        CORVANE_TRY(expect_op("("));
        CORVANE_ASSIGN_OR_RETURN(w.spec, window_spec_rest());
        s.windows.push_back(std::move(w));
      } while (accept_op(","));
    }
    if (accept_word("qualify")) {
      CORVANE_ASSIGN_OR_RETURN(Expr e, expr());
      s.qualify = std::move(e);
    }
    return s;
  }

  Result<SelectItem> select_item() {
    SelectItem item;
    // A bare star has to be caught here, since expr() does not accept "*" at the start of an
    // expression.
    if (accept_op("*")) {
      item.expr.kind = ExprKind::wildcard;
      return item;
    }
    CORVANE_ASSIGN_OR_RETURN(item.expr, expr());
    // This is the qualified form, such as t.*, which name_expr returns. Like the bare star, it
    // takes no alias.
    if (item.expr.kind == ExprKind::wildcard) return item;
    CORVANE_ASSIGN_OR_RETURN(item.alias, optional_alias());
    return item;
  }

  // After AS any word will do, even a keyword. Without AS, a word listed in kClauseWords is
  // refused, or "SELECT a FROM t" would read FROM as the alias of a. A new clause keyword that can
  // follow an expression or a table must therefore be added to that list.
  Result<std::optional<Ident>> optional_alias() {
    if (accept_word("as")) {
      CORVANE_ASSIGN_OR_RETURN(Ident id, ident());
      return std::optional<Ident>(std::move(id));
    }
    if (peek().kind == TokenKind::quoted_ident ||
        (peek().kind == TokenKind::word && !word_in(peek().text, kClauseWords))) {
      CORVANE_ASSIGN_OR_RETURN(Ident id, ident());
      return std::optional<Ident>(std::move(id));
    }
    return std::optional<Ident>();
  }

  Result<TableWithJoins> table_with_joins() {
    TableWithJoins t;
    CORVANE_ASSIGN_OR_RETURN(t.relation, table_factor());
    while (true) {
      Join join;
      // Remembered because NATURAL is consumed before it is known whether a join follows.
      const std::size_t start = pos_;
      join.natural = accept_word("natural");
      if (accept_word("cross")) {
        join.kind = Join::Kind::cross;
      } else if (accept_word("inner")) {
        join.kind = Join::Kind::inner;
        // Set only when INNER is written out, so that INNER JOIN can be told from a bare JOIN.
        join.explicit_inner = true;
      } else if (accept_word("left")) {
        if (accept_word("semi")) join.kind = Join::Kind::left_semi;
        else if (accept_word("anti")) join.kind = Join::Kind::left_anti;
        else {
          accept_word("outer");
          join.kind = Join::Kind::left;
        }
      } else if (accept_word("right")) {
        accept_word("outer");
        join.kind = Join::Kind::right;
      } else if (accept_word("full")) {
        accept_word("outer");
        join.kind = Join::Kind::full;
      } else if (!is_word("join")) {
        // Going back makes the error point at NATURAL itself instead of the token after it.
        // Without NATURAL nothing was consumed, and the loop simply ends.
        pos_ = start;
        if (join.natural) return expected("JOIN");
        break;
      }
      CORVANE_TRY(expect_word("join"));
      CORVANE_TRY(enter());
      DepthGuard guard(depth_);
      CORVANE_ASSIGN_OR_RETURN(join.relation, table_factor());
      // CROSS and NATURAL joins take no condition; the others, LEFT SEMI and LEFT ANTI included,
      // must have ON or USING.
      if (join.kind != Join::Kind::cross && !join.natural) {
        if (accept_word("on")) {
          CORVANE_ASSIGN_OR_RETURN(Expr e, expr());
          join.on = std::move(e);
        } else if (accept_word("using")) {
          CORVANE_TRY(expect_op("("));
          CORVANE_ASSIGN_OR_RETURN(join.using_columns, ident_list_rest());
        } else {
          return expected("ON or USING after JOIN");
        }
      }
      t.joins.push_back(std::move(join));
    }
    return t;
  }

  // Reads one FROM item: a derived table, a parenthesised join, a table function or a plain name,
  // each with an optional alias.
  Result<TableFactor> table_factor() {
    CORVANE_TRY(enter());
    DepthGuard guard(depth_);
    TableFactor f;
    if (accept_word("lateral")) {
      f.lateral = true;
      if (!is_op("(")) return expected("a subquery after LATERAL");
    }
    if (accept_op("(")) {
      const std::size_t start = pos_;
      bool derived = is_word("select") || is_word("with") || is_word("values");
      if (!derived && is_op("(")) {
        // "((SELECT ..." is a query; "((a JOIN b) ..." a nested join: try the query first.
        auto attempt = query();
        // Success alone is not enough; the query must also reach the closing parenthesis. In
        // "((SELECT 1) t JOIN u ON ...)" query() reads "(SELECT 1)" and stops at t, so the text
        // has to be read again as a nested join.
        if (attempt && is_op(")")) {
          ++pos_;
          f.kind = TableFactor::Kind::derived;
          f.subquery = std::move(*attempt);
          CORVANE_TRY(table_alias(f));
          return f;
        }
        // The error of the failed attempt is dropped, and the message the user sees comes from the
        // nested-join reading. Only pos_ needs restoring, because the guards have already unwound
        // depth_.
        pos_ = start;
      }
      if (derived) {
        CORVANE_ASSIGN_OR_RETURN(Query q, query());
        CORVANE_TRY(expect_op(")"));
        f.kind = TableFactor::Kind::derived;
        f.subquery = std::move(q);
      } else {
        CORVANE_ASSIGN_OR_RETURN(TableWithJoins nested, table_with_joins());
        CORVANE_TRY(expect_op(")"));
        f.kind = TableFactor::Kind::nested_join;
        f.nested = std::move(nested);
      }
      CORVANE_TRY(table_alias(f));
      return f;
    }
    if (!at_ident()) return expected("a table name or subquery");
    CORVANE_ASSIGN_OR_RETURN(f.name, object_name());
    // A parenthesis directly after the name means arguments. Column aliases are read only after an
    // alias name: "f(1) AS t(a)" has one argument and one column alias.
    if (accept_op("(")) {
      f.kind = TableFactor::Kind::function;
      if (!accept_op(")")) {
        do {
          CORVANE_ASSIGN_OR_RETURN(Expr e, expr());
          f.args.push_back(std::move(e));
        } while (accept_op(","));
        CORVANE_TRY(expect_op(")"));
      }
    }
    CORVANE_TRY(table_alias(f));
    return f;
  }

  // Column names need an alias name before them. With no alias, `f.alias` is left untouched.
  Status table_alias(TableFactor& f) {
    CORVANE_ASSIGN_OR_RETURN(std::optional<Ident> name, optional_alias());
    if (!name) return {};
    TableAlias alias;
    alias.name = std::move(*name);
    if (accept_op("(")) {
      CORVANE_ASSIGN_OR_RETURN(alias.columns, ident_list_rest());
    }
    f.alias = std::move(alias);
    return {};
  }

  // ---------------------------------------------------------------- expressions

  static constexpr int kOrPrec = 5;
  // Higher numbers bind tighter. All levels are above 0, because next_precedence uses 0 for "not
  // an operator".
  static constexpr int kAndPrec = 10;
  // NOT lies between AND and IS: "NOT a IS NULL" is NOT (a IS NULL), while "NOT a AND b" is (NOT
  // a) AND b.
  static constexpr int kNotPrec = 15;
  // IS lies below the comparisons, so "a = b IS NULL" groups as (a = b) IS NULL.
  static constexpr int kIsPrec = 17;
  static constexpr int kCmpPrec = 20;
  static constexpr int kAddPrec = 30;
  static constexpr int kMulPrec = 40;
  static constexpr int kArrowPrec = 45;
  // A sign binds tighter than the arithmetic operators but looser than the postfix ones: "-a * b"
  // is (-a) * b, and "-x::int" is -(x::int).
  static constexpr int kUnaryPrec = 50;
  static constexpr int kPostfixPrec = 60;

  // Gives the binding strength of the infix operator at pos_, or 0 if there is none, without
  // consuming it. Each operator accepted here needs a matching branch in infix().
  int next_precedence() const {
    const Token& t = peek();
    if (t.kind == TokenKind::word) {
      const std::string_view w = t.text;
      if (w.size() > 7) return 0;  // no operator word is longer than "between"
      if (spells(w, "or")) return kOrPrec;
      if (spells(w, "and")) return kAndPrec;
      if (spells(w, "is")) return kIsPrec;
      if (spells(w, "in") || spells(w, "like") || spells(w, "ilike") || spells(w, "between")) return kCmpPrec;
      // NOT after an operand is an operator only as the first half of NOT IN, NOT LIKE, NOT ILIKE
      // or NOT BETWEEN, so the following word is checked too.
      if (spells(w, "not") && (is_word("in", 1) || is_word("like", 1) || is_word("ilike", 1) || is_word("between", 1)))
        return kCmpPrec;
      return 0;
    }
    if (t.kind != TokenKind::op) return 0;
    const std::string_view o = t.text;
    if (o == "=" || o == "==" || o == "<>" || o == "!=" || o == "<" || o == "<=" || o == ">" || o == ">=") return kCmpPrec;
    if (o == "+" || o == "-" || o == "||") return kAddPrec;
    if (o == "*" || o == "/" || o == "%") return kMulPrec;
    if (o == "->" || o == "->>") return kArrowPrec;
    if (o == "::" || o == "[") return kPostfixPrec;
    return 0;
  }

 public:
  // Zero is below every operator level, so this takes the longest expression it can and stops at
  // the first token that does not continue it, such as a comma, THEN or FROM.
  Result<Expr> expr() { return subexpr(0); }

 private:
  // Operators fold into `left` in place: each operand is moved once, into
  // its parent's argument list, however deep the precedence climb goes.
  Result<Expr> subexpr(int min_prec) {
    CORVANE_TRY(enter());
    DepthGuard guard(depth_);
    Result<Expr> left = prefix();
    if (!left) return left;
    while (true) {
      const int prec = next_precedence();
      // `<=` makes operators of one level group to the left. For "a - b - c", the operand after
      // the first minus is read with minimum 30 and stops at the second (30), giving (a - b) - c.
      // With "a - b * c", the star (40) is still taken into the right operand.
      if (prec == 0 || prec <= min_prec) break;
      CORVANE_TRY(infix(*left, prec));
    }
    return left;
  }

  // Makes `node` a `kind` node whose first argument is what `node` was, with
  // room for `arity` arguments.
  static void adopt_as_first_arg(Expr& node, ExprKind kind, std::size_t arity) {
    Expr parent;
    parent.kind = kind;
    // Reserving first means the arguments added later need not move the operand just stored, as
    // long as there are no more than `arity` of them.
    parent.args.reserve(arity);
    parent.args.push_back(std::move(node));
    node = std::move(parent);
  }

  // Appends the expression parsed by `parse` to `node`'s arguments.
  template <class Parse>
  Status append_arg(Expr& node, Parse&& parse) {
    Result<Expr> arg = parse();
    if (!arg) return std::unexpected(std::move(arg).error());
    node.args.push_back(std::move(*arg));
    return {};
  }

  // The binary operator `op` with `left` (which becomes the node) and the
  // operand parsed above `prec`.
  Status binary_rest(Expr& left, std::string op, int prec) {
    // `left` becomes the operator node before the right operand is read. If that read fails the
    // node is half built, which does no harm because the error makes the caller drop it.
    adopt_as_first_arg(left, ExprKind::binary, 2);
    left.op = std::move(op);
    return append_arg(left, [&] { return subexpr(prec); });
  }

  // Consumes the operator at pos_ and its remaining operands, and turns `left` into the combined
  // node. `prec` must be the value next_precedence() just gave for this token.
  Status infix(Expr& left, int prec) {
    const Token& t = peek();
    ++pos_;
    if (t.kind == TokenKind::op) {
      if (std::string_view(t.text) == "::") {
        // The right side of "::" is a type, not an expression, so it is parsed by data_type() and
        // the node has a single argument.
        CORVANE_ASSIGN_OR_RETURN(DataType type, data_type());
        adopt_as_first_arg(left, ExprKind::cast, 1);
        left.cast_style = CastStyle::double_colon;
        left.data_type = std::move(type);
        return {};
      }
      if (std::string_view(t.text) == "[") {
        adopt_as_first_arg(left, ExprKind::subscript, 2);
        // The index is enclosed in brackets, so it starts again from the lowest level and may
        // contain any operator.
        CORVANE_TRY(append_arg(left, [&] { return expr(); }));
        return expect_op("]");
      }
      // Two spellings are unified in the tree: "==" is stored as "=" and "!=" as "<>". Other
      // operators keep their text.
      return binary_rest(left, t.text == "==" ? "=" : t.text == "!=" ? "<>" : t.text, prec);
    }
    const std::string lowered = ascii_lower(t.text);
    const std::string_view w = lowered;
    if (w == "and" || w == "or") return binary_rest(left, w == "and" ? "AND" : "OR", prec);
    if (w == "is") {
      const bool negated = accept_word("not");
      if (accept_word("distinct")) {
        CORVANE_TRY(expect_word("from"));
        // The right operand is read above the IS level, so "a IS DISTINCT FROM b + 1" compares a
        // with b + 1.
        return binary_rest(left, negated ? "IS NOT DISTINCT FROM" : "IS DISTINCT FROM", kIsPrec);
      }
      const char* check = accept_word("null")      ? "NULL"
                          : accept_word("true")    ? "TRUE"
                          : accept_word("false")   ? "FALSE"
                          : accept_word("unknown") ? "UNKNOWN"
                                                   : nullptr;
      if (!check) return expected("NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS");
      adopt_as_first_arg(left, ExprKind::is_check, 1);
      left.negated = negated;
      left.op = check;
      return {};
    }
    bool negated = false;
    std::string word(w);
    if (w == "not") {
      negated = true;
      // next_precedence has already checked that IN, LIKE, ILIKE or BETWEEN follows this NOT, so
      // the next token can be taken as the operator word.
      word = ascii_lower(peek().text);
      ++pos_;
    }
    if (word == "in") {
      CORVANE_TRY(expect_op("("));
      if (is_word("select") || is_word("with") || is_word("values")) {
        CORVANE_ASSIGN_OR_RETURN(Query q, query());
        adopt_as_first_arg(left, ExprKind::in_subquery, 1);
        left.query = std::move(q);
      } else {
        // The first argument is the value being tested and the rest are the list items. An empty
        // list, "x IN ()", is accepted and leaves just that first argument.
        adopt_as_first_arg(left, ExprKind::in_list, 1);
        if (!is_op(")")) {
          do {
            CORVANE_TRY(append_arg(left, [&] { return expr(); }));
          } while (accept_op(","));
        }
      }
      left.negated = negated;
      return expect_op(")");
    }
    if (word == "like" || word == "ilike") {
      adopt_as_first_arg(left, ExprKind::like, 2);
      left.negated = negated;
      left.case_insensitive = word == "ilike";
      CORVANE_TRY(append_arg(left, [&] { return subexpr(kCmpPrec); }));
      // The escape expression becomes an optional third argument, so the argument count tells
      // whether ESCAPE was given.
      if (accept_word("escape")) CORVANE_TRY(append_arg(left, [&] { return subexpr(kCmpPrec); }));
      return {};
    }
    if (word == "between") {
      adopt_as_first_arg(left, ExprKind::between, 3);
      left.negated = negated;
      // Reading the bounds above the comparison level keeps AND (10) out of them. In "x BETWEEN 1
      // AND 2 AND y", the lower bound stops at the first AND, which is the separator, and the
      // upper bound at the second, which the outer climb then takes as the logical operator.
      CORVANE_TRY(append_arg(left, [&] { return subexpr(kCmpPrec); }));
      CORVANE_TRY(expect_word("and"));
      return append_arg(left, [&] { return subexpr(kCmpPrec); });
    }
    // Steps back so that the error names the operator itself rather than the token after it.
    --pos_;
    return expected("an operator");
  }

  // Reads a type name with optional arguments, time zone and array suffix, in that order. The name
  // is stored in upper case, so "varchar(10)" becomes VARCHAR with the argument 10. Whether the
  // type exists is not checked.
  Result<DataType> data_type() {
    DataType dt;
    if (!at_ident()) return expected("a data type");
    CORVANE_ASSIGN_OR_RETURN(Ident first, ident());
    dt.name = ascii_upper_word(first.value);
    if (dt.name == "DOUBLE" && accept_word("precision")) dt.name = "DOUBLE PRECISION";
    if (dt.name == "CHARACTER" && accept_word("varying")) dt.name = "CHARACTER VARYING";
    if (dt.name == "UNSIGNED" && at_ident()) {
      CORVANE_ASSIGN_OR_RETURN(Ident second, ident());
      dt.name += " " + ascii_upper_word(second.value);
    }
    if (accept_op("(")) {
      do {
        const Token& t = peek();
        if (t.kind != TokenKind::number && t.kind != TokenKind::word) return expected("a type argument");
        dt.args.push_back(t.text);
        ++pos_;
      } while (accept_op(","));
      CORVANE_TRY(expect_op(")"));
    }
    // The arguments come before the zone, as in TIMESTAMP(3) WITH TIME ZONE. All three words are
    // checked before any is consumed, so a WITH that means something else stays in place.
    if ((dt.name == "TIMESTAMP" || dt.name == "TIME") && (is_word("with") || is_word("without")) &&
        is_word("time", 1) && is_word("zone", 2)) {
      dt.name += is_word("with") ? " WITH TIME ZONE" : " WITHOUT TIME ZONE";
      pos_ += 3;
    }
    // Only an empty pair counts as an array dimension: "x::int[][]" has two. In "x::int[1]" the
    // bracket is left alone, and the climb then reads it as a subscript of the cast.
    while (is_op("[") && is_op("]", 1)) {
      pos_ += 2;
      ++dt.array_dims;
    }
    return dt;
  }

  // Reads the start of an expression: a literal, a name, a prefix operator or a keyword form.
  // Special words such as EXISTS, CAST, EXTRACT, INTERVAL and DATE count as syntax only when the
  // right token follows; otherwise they fall through to name_expr and can serve as column names.
  Result<Expr> prefix() {
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::end:
        return expected("an expression");
      case TokenKind::number:
        ++pos_;
        return make_number_literal(t.text);
      case TokenKind::string:
        ++pos_;
        return make_string_literal(t.text);
      case TokenKind::op:
        return prefix_op(t);
      case TokenKind::quoted_ident:
        return name_expr();
      case TokenKind::word:
        break;
    }
    const std::string lowered = ascii_lower(t.text);
    const std::string_view w = lowered;
    if (w == "null") {
      ++pos_;
      return make_null_literal();
    }
    if (w == "true" || w == "false") {
      ++pos_;
      return make_bool_literal(w == "true");
    }
    if (w == "not") {
      ++pos_;
      CORVANE_ASSIGN_OR_RETURN(Expr inner, subexpr(kNotPrec));
      Expr e;
      e.kind = ExprKind::unary;
      e.op = "NOT";
      e.args.push_back(std::move(inner));
      return e;
    }
    if (w == "exists" && is_op("(", 1)) {
      pos_ += 2;
      Expr e;
      e.kind = ExprKind::exists;
      CORVANE_ASSIGN_OR_RETURN(Query q, query());
      CORVANE_TRY(expect_op(")"));
      e.query = std::move(q);
      return e;
    }
    if (w == "case") return case_expr();
    if ((w == "cast" || w == "try_cast") && is_op("(", 1)) {
      pos_ += 2;
      Expr e;
      e.kind = ExprKind::cast;
      e.cast_style = w == "cast" ? CastStyle::cast : CastStyle::try_cast;
      CORVANE_ASSIGN_OR_RETURN(Expr inner, expr());
      CORVANE_TRY(expect_word("as"));
      CORVANE_ASSIGN_OR_RETURN(e.data_type, data_type());
      CORVANE_TRY(expect_op(")"));
      e.args.push_back(std::move(inner));
      return e;
    }
    if (w == "extract" && is_op("(", 1)) {
      pos_ += 2;
      Expr e;
      e.kind = ExprKind::extract;
      CORVANE_ASSIGN_OR_RETURN(Ident field, ident());
      e.op = ascii_upper_word(field.value);
      CORVANE_TRY(expect_word("from"));
      CORVANE_ASSIGN_OR_RETURN(Expr inner, expr());
      CORVANE_TRY(expect_op(")"));
      e.args.push_back(std::move(inner));
      return e;
    }
    if (w == "interval" && peek(1).kind == TokenKind::string) {
      pos_ += 2;
      Expr e;
      e.kind = ExprKind::interval;
      // pos_ has moved past both tokens, so the string is the one just before it.
      e.text = toks_[pos_ - 1].text;
      static constexpr std::array<std::string_view, 14> kUnits = {
          "year", "years", "month", "months", "week", "weeks", "day", "days",
          "hour", "hours", "minute", "minutes", "second", "seconds"};
      // The unit is optional: INTERVAL '2' DAY stores DAY, while INTERVAL '2 days' keeps
      // everything in the text.
      if (peek().kind == TokenKind::word && word_in(peek().text, kUnits)) {
        e.edit_extras().interval_unit = ascii_upper_word(peek().text);
        ++pos_;
      }
      return e;
    }
    if ((w == "date" || w == "time" || w == "timestamp" || w == "timestamptz") &&
        peek(1).kind == TokenKind::string) {
      pos_ += 2;
      Expr e;
      e.kind = ExprKind::typed_string;
      e.data_type.name = ascii_upper_word(w);
      e.text = toks_[pos_ - 1].text;
      return e;
    }
    if (w == "array" && is_op("[", 1)) {
      // Only the word ARRAY is skipped, since array_literal expects the bracket itself. ARRAY[1]
      // and [1] give the same kind of node.
      ++pos_;
      return array_literal();
    }
    // Without this test "SELECT FROM t" would read FROM as a column name, instead of reporting the
    // missing expression.
    if (word_in(w, kReservedInExpr)) {
      return expected("an expression");
    }
    return name_expr();
  }

  Result<Expr> prefix_op(const Token& t) {
    if (std::string_view(t.text) == "(") {
      ++pos_;
      // These words mark a scalar subquery. Anything else in parentheses is read as an expression
      // and becomes a tuple or a nested node.
      if (is_word("select") || is_word("with") || is_word("values")) {
        CORVANE_ASSIGN_OR_RETURN(Query q, query());
        CORVANE_TRY(expect_op(")"));
        Expr e;
        e.kind = ExprKind::subquery;
        e.query = std::move(q);
        return e;
      }
      Result<Expr> first = expr();
      if (!first) return first;
      if (accept_op(",")) {
        // One comma makes the difference: "(a, b)" becomes a tuple with two arguments, while "(a)"
        // becomes a nested node, so the parentheses stay visible in the tree.
        adopt_as_first_arg(*first, ExprKind::tuple, 2);
        do {
          CORVANE_TRY(append_arg(*first, [&] { return expr(); }));
        } while (accept_op(","));
        CORVANE_TRY(expect_op(")"));
        return first;
      }
      CORVANE_TRY(expect_op(")"));
      adopt_as_first_arg(*first, ExprKind::nested, 1);
      return first;
    }
    if (std::string_view(t.text) == "-" || std::string_view(t.text) == "+") {
      ++pos_;
      // The sign stays an operator even before a number: "-1" is a unary node around the literal
      // 1. Signs can be stacked, because the operand may start with another one.
      CORVANE_ASSIGN_OR_RETURN(Expr inner, subexpr(kUnaryPrec));
      Expr e;
      e.kind = ExprKind::unary;
      e.op = t.text;
      e.args.push_back(std::move(inner));
      return e;
    }
    if (std::string_view(t.text) == "[") return array_literal();
    return expected("an expression");
  }

  Result<Expr> array_literal() {
    CORVANE_TRY(expect_op("["));
    Expr e;
    e.kind = ExprKind::array;
    if (!is_op("]")) {
      do {
        CORVANE_ASSIGN_OR_RETURN(Expr item, expr());
        e.args.push_back(std::move(item));
      } while (accept_op(","));
    }
    CORVANE_TRY(expect_op("]"));
    return e;
  }

  Result<Expr> case_expr() {
    ++pos_;  // CASE
    Expr e;
    e.kind = ExprKind::case_when;
    // Something other than WHEN after CASE is the operand of the simple form, CASE x WHEN 1 THEN
    // ...; in the searched form case_operand stays unset.
    if (!is_word("when")) {
      CORVANE_ASSIGN_OR_RETURN(Expr operand, expr());
      e.edit_extras().case_operand = std::move(operand);
    }
    // Ensures at least one WHEN branch, since the loop below would also accept none.
    if (!is_word("when")) return expected("WHEN");
    while (accept_word("when")) {
      CORVANE_ASSIGN_OR_RETURN(Expr cond, expr());
      CORVANE_TRY(expect_word("then"));
      CORVANE_ASSIGN_OR_RETURN(Expr result, expr());
      // Conditions and results are appended together, after both have parsed, so the same index in
      // the two lists belongs to one branch.
      e.edit_extras().case_conditions.push_back(std::move(cond));
      e.edit_extras().case_results.push_back(std::move(result));
    }
    if (accept_word("else")) {
      CORVANE_ASSIGN_OR_RETURN(Expr other, expr());
      e.edit_extras().case_else = std::move(other);
    }
    CORVANE_TRY(expect_word("end"));
    return e;
  }

  // A column reference, qualified wildcard or function call.
  Result<Expr> name_expr() {
    std::vector<Ident> parts;
    CORVANE_ASSIGN_OR_RETURN(Ident first, ident());
    parts.push_back(std::move(first));
    while (is_op(".")) {
      ++pos_;
      // In "t.*" the parts read so far are the qualifier. They are stored on the wildcard node,
      // which sets it apart from a bare star.
      if (accept_op("*")) {
        Expr e;
        e.kind = ExprKind::wildcard;
        e.parts = std::move(parts);
        return e;
      }
      CORVANE_ASSIGN_OR_RETURN(Ident part, ident());
      parts.push_back(std::move(part));
    }
    // The parenthesis decides between a function and a column, and the full dotted name is kept in
    // both cases.
    if (is_op("(")) return function_call(ObjectName{std::move(parts)});
    return make_column(std::move(parts));
  }

  Result<Expr> function_call(ObjectName name) {
    CORVANE_TRY(expect_op("("));
    Expr e;
    e.kind = ExprKind::function;
    e.name = std::move(name);
    if (accept_word("distinct")) e.distinct = true;
    else if (is_word("all") && !is_op(")", 1) && !is_op(",", 1)) ++pos_;
    if (!is_op(")")) {
      do {
        if (accept_op("*")) {
          Expr star;
          star.kind = ExprKind::wildcard;
          e.args.push_back(std::move(star));
          // In a do-while loop `continue` jumps to the condition, so the comma after the star is
          // still tested and consumed.
          continue;
        }
        CORVANE_ASSIGN_OR_RETURN(Expr arg, expr());
        e.args.push_back(std::move(arg));
      } while (accept_op(","));
      if (is_word("order") && is_word("by", 1)) {
        pos_ += 2;
        CORVANE_ASSIGN_OR_RETURN(e.edit_extras().order_by, order_by_list());
      }
    }
    CORVANE_TRY(expect_op(")"));
    // WITHIN GROUP stores its sort keys in the same order_by field as an ORDER BY written inside
    // the argument list.
    if (is_word("within") && is_word("group", 1)) {
      pos_ += 2;
      CORVANE_TRY(expect_op("("));
      CORVANE_TRY(expect_word("order"));
      CORVANE_TRY(expect_word("by"));
      CORVANE_ASSIGN_OR_RETURN(e.edit_extras().order_by, order_by_list());
      CORVANE_TRY(expect_op(")"));
    }
    // FILTER counts only with a parenthesis after it, so it is not taken from the tokens of an
    // outer construct.
    if (is_word("filter") && is_op("(", 1)) {
      pos_ += 2;
      CORVANE_TRY(expect_word("where"));
      CORVANE_ASSIGN_OR_RETURN(Expr cond, expr());
      CORVANE_TRY(expect_op(")"));
      e.edit_extras().filter = std::move(cond);
    }
    if (accept_word("over")) {
      if (accept_op("(")) {
        CORVANE_ASSIGN_OR_RETURN(WindowSpec spec, window_spec_rest());
        e.edit_extras().over = std::move(spec);
      } else {
        WindowSpec spec;
        CORVANE_ASSIGN_OR_RETURN(Ident n, ident());
        spec.name = std::move(n);
        // Tells OVER w, which uses the named window as it is, from OVER (w), which only names w as
        // the base of a new specification.
        spec.reference_only = true;
        e.edit_extras().over = std::move(spec);
      }
    }
    return e;
  }

  // After "(": [base] [PARTITION BY ..] [ORDER BY ..] [frame] ")".
  Result<WindowSpec> window_spec_rest() {
    WindowSpec spec;
    // A leading identifier is the base window, unless it is an unquoted word that starts one of
    // the later sections. A quoted "order" is not matched by is_word and so counts as a base name.
    if (at_ident() && !is_word("partition") && !is_word("order") && !is_word("rows") && !is_word("range") &&
        !is_word("groups")) {
      CORVANE_ASSIGN_OR_RETURN(Ident n, ident());
      spec.name = std::move(n);
    }
    if (is_word("partition") && is_word("by", 1)) {
      pos_ += 2;
      do {
        CORVANE_ASSIGN_OR_RETURN(Expr p, expr());
        spec.partition_by.push_back(std::move(p));
      } while (accept_op(","));
    }
    if (is_word("order") && is_word("by", 1)) {
      pos_ += 2;
      CORVANE_ASSIGN_OR_RETURN(spec.order_by, order_by_list());
    }
    if (is_word("rows") || is_word("range") || is_word("groups")) {
      WindowFrame frame;
      frame.units = ascii_upper_word(peek().text);
      ++pos_;
      if (accept_word("between")) {
        CORVANE_ASSIGN_OR_RETURN(frame.start, frame_bound());
        CORVANE_TRY(expect_word("and"));
        CORVANE_ASSIGN_OR_RETURN(WindowFrameBound end, frame_bound());
        frame.end = std::move(end);
      } else {
        // In the short form, such as ROWS 2 PRECEDING, only the start is stored and `end` stays
        // unset.
        CORVANE_ASSIGN_OR_RETURN(frame.start, frame_bound());
      }
      spec.frame = std::move(frame);
    }
    CORVANE_TRY(expect_op(")"));
    return spec;
  }

  Result<WindowFrameBound> frame_bound() {
    WindowFrameBound b;
    if (accept_word("current")) {
      CORVANE_TRY(expect_word("row"));
      b.kind = WindowFrameBound::Kind::current_row;
      return b;
    }
    if (accept_word("unbounded")) {
      if (accept_word("preceding")) b.kind = WindowFrameBound::Kind::unbounded_preceding;
      else if (accept_word("following")) b.kind = WindowFrameBound::Kind::unbounded_following;
      else return expected("PRECEDING or FOLLOWING");
      return b;
    }
    // The offset is read above the comparison level, so it may hold arithmetic such as 1 + 1 but
    // no bare comparison or AND. It ends at PRECEDING or FOLLOWING, which are not operators.
    CORVANE_ASSIGN_OR_RETURN(Expr offset, subexpr(kCmpPrec));
    b.offset = std::move(offset);
    if (accept_word("preceding")) b.kind = WindowFrameBound::Kind::preceding;
    else if (accept_word("following")) b.kind = WindowFrameBound::Kind::following;
    else return expected("PRECEDING or FOLLOWING");
    return b;
  }
};

}  // namespace parser_detail

// A tokenizer error returns before a Parser exists, so bad characters anywhere in the text fail
// the call, even inside a statement the parser would have skipped.
Result<std::vector<Statement>> parse_statements(std::string_view sql, const ParseOptions& options) {
  CORVANE_ASSIGN_OR_RETURN(auto tokens, tokenize(sql));
  parser_detail::Parser p(std::move(tokens), options.max_nesting);
  return p.statements();
}

Result<Query> parse_query(std::string_view sql, const ParseOptions& options) {
  CORVANE_ASSIGN_OR_RETURN(auto tokens, tokenize(sql));
  parser_detail::Parser p(std::move(tokens), options.max_nesting);
  return p.whole_query();
}

Result<Expr> parse_expression(std::string_view sql, const ParseOptions& options) {
  CORVANE_ASSIGN_OR_RETURN(auto tokens, tokenize(sql));
  parser_detail::Parser p(std::move(tokens), options.max_nesting);
  return p.whole_expr();
}

// Judges by statement kind alone. Kinds not listed count as not read-only, which covers CREATE
// SCHEMA, CREATE VIEW and `other`, and also any kind added later until it gets a case here.
bool is_read_only_statement(const Statement& statement) {
  switch (statement.kind) {
    case Statement::Kind::query:
    case Statement::Kind::describe:
      return true;
    case Statement::Kind::explain:
      // EXPLAIN takes the answer of the statement it wraps, through any number of levels: EXPLAIN
      // SELECT passes, EXPLAIN DELETE does not. Without an inner statement the answer is false.
      return statement.inner && is_read_only_statement(*statement.inner);
    default:
      return false;
  }
}

// Accepts exactly one read-only statement and words its errors with the caller's messages. The
// nesting limit is the default one, as no options are passed on.
Result<Statement> parse_query_statement(std::string_view sql, const StatementGateMessages& messages) {
  auto parsed = parse_statements(sql);
  if (!parsed) return fail(std::move(parsed.error()).context(messages.parse_context));
  // Empty input also ends here, with a size of 0, while "SELECT 1;" passes because a trailing
  // semicolon adds no statement. The check must come before front(), which needs a non-empty
  // vector.
  if (parsed->size() != 1) return fail(ErrorKind::invalid_request, messages.one_statement);
  if (!is_read_only_statement(parsed->front())) return fail(ErrorKind::invalid_request, messages.read_only);
  return std::move(parsed->front());
}

}  // namespace corvane::sql
