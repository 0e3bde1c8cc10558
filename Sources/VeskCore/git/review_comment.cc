/*
 * Gives review comments and the spots they point at their short labels, their hashes and their
 * JSON form. Writing leaves out optional fields that are absent, and reading looks for the same
 * keys, so both directions must change together. Reading passes every field through one reader,
 * whose finish call decides between the value and an error. A comment nests its spot as a JSON
 * object of its own and includes it in its hash.
 */
#include "VeskCore/git/review_comment.h"

#include <chrono>
#include <cmath>

#include "VeskCore/core/json_object_reader.h"
#include "VeskCore/core/user_characters.h"
#include "VeskCore/core/value_hasher.h"
#include "VeskCore/git/review_lines.h"
#include "VeskCore/git/shown_text.h"

namespace vesk {

namespace {

// These names are the stored form of the kind; ReviewSpot::fromJSON compares against the same
// three strings.
const char* kindName(ReviewSpot::Kind kind) {
  switch (kind) {
    case ReviewSpot::Kind::element: return "element";
    case ReviewSpot::Kind::point: return "point";
    case ReviewSpot::Kind::region: return "region";
  }
  return "point";
}

// An absent value writes no key at all, rather than a null.
void put(JSONValue::Object& o, const char* key, const std::optional<std::string>& v) {
  if (v) o.try_emplace(key, *v);
}
void put(JSONValue::Object& o, const char* key, const std::optional<double>& v) {
  // JSON has no notation for infinity or NaN, so such a number is left out and reads back as
  // absent.
  if (v && std::isfinite(*v)) o.try_emplace(key, JSONValue::fromDouble(*v));
}
void put(JSONValue::Object& o, const char* key, const std::optional<std::int64_t>& v) {
  if (v) o.try_emplace(key, *v);
}

// 2001-01-01 00:00:00 UTC in seconds since 1970.
constexpr double kSince1970 = 978'307'200;

}  // namespace

SecondsSince2001 SecondsSince2001::now() {
  const std::chrono::duration<double> since1970 = std::chrono::system_clock::now().time_since_epoch();
  // Moves the epoch: 978,307,260 s since 1970 becomes 60.
  return {since1970.count() - kSince1970};
}

std::string ReviewSpot::label() const {
  if (kind == Kind::element) {
    if (shows) {
      // Shown text in which no line has text falls through to the selector, then to the general
      // phrase.
      if (auto line = ReviewLines::firstWithText(*shows)) {
        const UserCharacters characters(*line);
        // The limit counts user characters, not bytes, so the cut never splits one. A line of 41
        // characters keeps its first 40, with no ellipsis; one of exactly 40 stays whole.
        const std::string_view cut = characters.count() <= 40 ? *line : line->substr(0, characters.start(40));
        return "\u201C" + std::string(cut) + "\u201D";
      }
    }
    if (selector) {
      const std::size_t step = selector->rfind(" > ");
      // Keeps only the innermost step, skipping the three characters of the separator: "main > ul
      // > li" gives "li".
      return step == std::string::npos ? *selector : selector->substr(step + 3);
    }
    return ShownText{"an element"}.display();
  }
  const bool region = kind == Kind::region;
  if (!page) return ShownText{region ? "a region" : "a spot"}.display();
  // The page number fills the %@ of a whole phrase, so a translation can place it where its
  // grammar wants it.
  return ShownText{region ? "a region on page %@" : "a spot on page %@", {std::to_string(*page)}}.display();
}

std::string ReviewComment::summary() const {
  // Falls back to the full text when no line has any, so the result can be blank or empty.
  if (auto line = ReviewLines::firstWithText(text)) return std::string(*line);
  return text;
}

std::size_t ReviewSpot::hash() const {
  ValueHasher h;
  h.add(static_cast<std::int64_t>(kind));
  h.add(selector);
  h.add(html);
  h.add(shows);
  h.add(x);
  h.add(y);
  h.add(width);
  h.add(height);
  h.add(fullWidth);
  h.add(fullHeight);
  h.add(page);
  h.add(picture);
  h.add(address);
  return h.value();
}

// Absent coordinates count as finite. A spot that fails this check loses the offending numbers in
// jsonValue, so ask before writing if that matters.
bool ReviewSpot::hasFiniteCoordinates() const {
  for (const std::optional<double>& coordinate : {x, y, width, height, fullWidth, fullHeight}) {
    if (coordinate && !std::isfinite(*coordinate)) return false;
  }
  return true;
}

JSONValue ReviewSpot::jsonValue() const {
  JSONValue::Object o{{"kind", JSONValue(kindName(kind))}};
  put(o, "selector", selector);
  put(o, "html", html);
  put(o, "shows", shows);
  put(o, "x", x);
  put(o, "y", y);
  put(o, "width", width);
  put(o, "height", height);
  put(o, "fullWidth", fullWidth);
  put(o, "fullHeight", fullHeight);
  put(o, "page", page);
  put(o, "picture", picture);
  put(o, "address", address);
  return JSONValue(std::move(o));
}

tl::expected<ReviewSpot, JSONError> ReviewSpot::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  ReviewSpot spot;
  std::string kind = r.string("kind");
  if (kind == "element") {
    spot.kind = Kind::element;
  } else if (kind == "point") {
    spot.kind = Kind::point;
  } else if (kind == "region") {
    spot.kind = Kind::region;
  } else if (r.ok()) {
    // Reached only when the reader has no error yet, so a failure to read "kind" itself is not
    // replaced by this message.
    r.fail(JSONError{JSONError::Kind::dataCorrupted,
                     "Cannot initialize Kind from invalid String value " + kind});
  }
  spot.selector = r.optionalString("selector");
  spot.html = r.optionalString("html");
  spot.shows = r.optionalString("shows");
  spot.x = r.optionalNumber("x");
  spot.y = r.optionalNumber("y");
  spot.width = r.optionalNumber("width");
  spot.height = r.optionalNumber("height");
  spot.fullWidth = r.optionalNumber("fullWidth");
  spot.fullHeight = r.optionalNumber("fullHeight");
  spot.page = r.optionalInteger("page");
  spot.picture = r.optionalString("picture");
  spot.address = r.optionalString("address");
  return r.finish(std::move(spot));
}

// A comment on a single line may name just the first: firstLine 12 alone becomes 12 to 12. Without
// a firstLine, both stay absent. fromJSON does not come through here, so a stored comment without
// lastLine is read as it stands.
ReviewComment ReviewComment::made(ReviewComment fields) {
  if (!fields.lastLine) fields.lastLine = fields.firstLine;
  return fields;
}

std::size_t ReviewComment::hash() const {
  ValueHasher h;
  h.add(id);
  h.add(path);
  h.add(firstLine);
  h.add(lastLine);
  h.add(excerpt);
  h.add(quote);
  h.add(quoteIsDiff);
  h.add(commit);
  h.add(spot);
  h.add(text);
  h.add(created.value);
  h.add(sent ? std::optional<double>(sent->value) : std::nullopt);
  return h.value();
}

JSONValue ReviewComment::jsonValue() const {
  JSONValue::Object o{
      {"id", JSONValue(id)},
      {"path", JSONValue(path)},
      {"quoteIsDiff", JSONValue(quoteIsDiff)},
      {"text", JSONValue(text)},
      {"created", JSONValue::fromDouble(created.value)},
  };
  // The five members above are written for every comment; from here on a key appears only when its
  // value is present.
  put(o, "firstLine", firstLine);
  put(o, "lastLine", lastLine);
  put(o, "excerpt", excerpt);
  put(o, "quote", quote);
  put(o, "commit", commit);
  if (spot) o.emplace("spot", spot->jsonValue());
  if (sent) o.emplace("sent", JSONValue::fromDouble(sent->value));
  return JSONValue(std::move(o));
}

tl::expected<ReviewComment, JSONError> ReviewComment::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  ReviewComment note;
  note.id = r.string("id");
  note.path = r.string("path");
  note.firstLine = r.optionalInteger("firstLine");
  note.lastLine = r.optionalInteger("lastLine");
  note.excerpt = r.optionalString("excerpt");
  note.quote = r.optionalString("quote");
  note.quoteIsDiff = r.boolean("quoteIsDiff");
  note.commit = r.optionalString("commit");
  // The nested result goes through this reader, so a spot that cannot be read counts against the
  // whole comment instead of being dropped.
  if (const JSONValue* spot = r.optionalMember("spot")) note.spot = r.take(ReviewSpot::fromJSON(*spot));
  note.text = r.string("text");
  note.created.value = r.number("created");
  if (auto sent = r.optionalNumber("sent")) note.sent = SecondsSince2001{*sent};
  return r.finish(std::move(note));
}

}  // namespace vesk
