// Shapes of one slide, layout, master or notes part: a streaming descent that keeps placeholders,
// positions, paragraphs, tables, chart references and the alternative text of pictures.
#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf8.h"
#include "docgen/docx_internal.h"
#include "docgen/pptx_internal.h"
#include "docgen/xml_reader.h"

namespace dovrik::docgen {
namespace {

using Tok = XMLReader::Token;

// Start values past this are taken as this, as in Word lists.
constexpr std::int64_t kMaxAutoNumStart = 1'000'000'000;

// Calls fn(local name) for each child start element; fn must consume the child.
template <class F>
base::Status Children(XMLReader& x, F&& fn) {
  // The reader stands just past the parent's start tag. As fn consumes its child whole, the first
  // kEnd seen here is the parent's own; an fn that returned early would make the loop take the
  // child's end tag for the parent's and stop too soon. Text between children is passed over, and
  // input that ends inside the parent is an error.
  for (;;) {
    auto t = x.Next();
    if (!t) return base::Fail(t.error());
    if (*t == Tok::kEnd) return base::Ok();
    if (*t == Tok::kEOF) return base::Fail(XMLEndError());
    if (*t != Tok::kStart) continue;
    if (auto st = fn(x.Local()); !st) return st;
  }
}

// A base-10 signed 64-bit integer: optional sign and digits only.
bool StrictInt(std::string_view s, std::int64_t& out) {
  // std::from_chars accepts a minus sign but no plus, so the plus has to go first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both tests are needed: ec reports overflow or a lack of digits, while the end check rejects
  // trailing text, so "12pt" fails although 12 was parsed.
  return ec == std::errc() && end == s.data() + s.size();
}

// Parses into locals and writes va and vb only when both attributes are valid, so x="5" with a
// malformed y leaves the caller's fields untouched.
bool ReadPair(const XMLReader& x, const char* a, const char* b, std::int64_t& va,
              std::int64_t& vb) {
  std::int64_t p = 0, q = 0;
  if (!StrictInt(x.AttrValue(a), p) || !StrictInt(x.AttrValue(b), q)) return false;
  va = p;
  vb = q;
  return true;
}

// A double that must land in int64 range; false when it does not.
bool ToInt64(double v, std::int64_t& out) {
  if (!std::isfinite(v)) return false;
  const double t = std::trunc(v);
  // 2^63 is exact as a double but the largest int64 is not, hence the exclusive upper bound and
  // the inclusive lower one. Casting a value outside this range would be undefined behaviour.
  if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) return false;
  out = static_cast<std::int64_t>(t);
  return true;
}

}  // namespace

// Empty when y + cy does not fit in 64 bits, so callers must handle a missing edge.
std::optional<std::int64_t> pPos::bottom() const {
  std::int64_t b = 0;
  if (__builtin_add_overflow(y, cy, &b)) return std::nullopt;
  return b;
}

// Maps a position from a group's child space to the space the group itself lies in: subtract the
// child origin, scale, add the box origin. With box x=1000, cx=2000 and child x=0, cx=4000 the
// scale is 0.5, so p.x=400, cx=800 becomes x=1200, cx=400. If the shape or the group has no
// position, p comes back unchanged.
pPos pXfrm::place(const pPos& p) const {
  if (!p.set || !box.set) return p;
  double sx = 1, sy = 1;
  // Zero or negative extents would divide by zero, flatten or mirror the shape; the scale then
  // stays 1 and only the shift applies.
  if (child.set && child.cx > 0 && child.cy > 0 && box.cx > 0 && box.cy > 0) {
    sx = static_cast<double>(box.cx) / static_cast<double>(child.cx);
    sy = static_cast<double>(box.cy) / static_cast<double>(child.cy);
  }
  pPos out;
  std::int64_t dx = 0, dy = 0, x = 0, y = 0;
  // Offsets that overflow leave the shape without a position rather than a wrong one.
  if (__builtin_sub_overflow(p.x, child.x, &dx) || __builtin_sub_overflow(p.y, child.y, &dy) ||
      !ToInt64(static_cast<double>(dx) * sx, x) || !ToInt64(static_cast<double>(dy) * sy, y) ||
      __builtin_add_overflow(x, box.x, &out.x) || __builtin_add_overflow(y, box.y, &out.y) ||
      !ToInt64(static_cast<double>(p.cx) * sx, out.cx) ||
      !ToInt64(static_cast<double>(p.cy) * sy, out.cy)) {
    return pPos{};
  }
  out.set = true;
  return out;
}

// The idx key precedes the type key: type "body" with idx "1" gives "idx:1", then "type:body".
std::vector<std::string> pShape::phKeys() const {
  std::vector<std::string> out;
  if (!ph_idx.empty()) out.push_back("idx:" + ph_idx);
  if (!ph.empty()) out.push_back("type:" + ph);
  return out;
}

// The label depends on the last path segment of uri, trailing slashes ignored: "a/b/chart/" counts
// as "chart". An empty uri and one made only of slashes match neither known name and get the
// general label.
std::string pFrame::name() const {
  std::string_view u = uri;
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  std::string last;
  if (uri.empty()) {
    last = ".";
  } else if (u.empty()) {
    last = "/";
  } else {
    const std::size_t slash = u.rfind('/');
    last = std::string(slash == std::string_view::npos ? u : u.substr(slash + 1));
  }
  if (last == "chart") return "차트";
  if (last == "diagram") return "도해";
  return "개체";
}

bool isHidden(const XMLReader& x) {
  const std::string v = base::ToLowerASCII(base::TrimSpace(x.AttrValue("hidden")));
  return v == "1" || v == "on" || v == "true";
}

// count_ lives as long as the parser, so shapes, pictures, paragraphs, runs, line breaks and table
// cells all draw on one limit for the whole part. Exactly kMaxElements is still accepted.
base::Status pParser::keep() {
  if (++count_ > kMaxElements) return base::Fail(ElementsError());
  return base::Ok();
}

// Reads the children of a shape tree or group in document order. Depth 0 is the tree itself;
// groups and alternate content come back here with a larger d, which kMaxDepth bounds so that deep
// nesting gives an error instead of exhausting the stack.
base::Result<std::vector<pShape>> pParser::shapes(int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  std::vector<pShape> out;
  pXfrm group;
  bool group_hidden = false;
  auto add = [&](pShape s) {
    if (!s.hidden) out.push_back(std::move(s));
  };
  auto st = Children(dec_, [&](std::string_view n) -> base::Status {
    if (n == "sp" || n == "cxnSp") {
      auto s = shape(d + 1);
      if (!s) return base::Fail(s.error());
      // Shapes without any text piece, such as plain lines and empty placeholders, are dropped
      // here.
      if (!s->paras.empty()) add(std::move(*s));
    } else if (n == "pic") {
      auto s = picture(d + 1);
      if (!s) return base::Fail(s.error());
      add(std::move(*s));
    } else if (n == "graphicFrame") {
      auto f = frame(d + 1);
      if (!f) return base::Fail(f.error());
      pShape s;
      s.pos = f->pos;
      s.hidden = f->hidden;
      // A frame with table rows becomes a table shape; otherwise, an empty table included, it gets
      // one paragraph with a text mark, so the object still shows up in the output.
      if (f->rows && !f->rows->empty()) {
        s.rows = std::move(f->rows);
      } else {
        s.chart = f->chart;
        s.diagram = f->diagram;
        s.alt = f->alt;
        aPara p;
        p.pieces.push_back(aPiece{false, objectMark(f->name(), f->alt)});
        s.paras.push_back(std::move(p));
      }
      add(std::move(s));
    } else if (n == "grpSp") {
      auto inner = shapes(d + 1);
      if (!inner) return base::Fail(inner.error());
      for (pShape& s : *inner) add(std::move(s));
    } else if (n == "AlternateContent") {
      auto inner = alternateShapes(d + 1);
      if (!inner) return base::Fail(inner.error());
      for (pShape& s : *inner) add(std::move(s));
    } else if (n == "grpSpPr") {
      auto x = xfrmPos(d + 1);
      if (!x) return base::Fail(x.error());
      // The root's own transform is read, to move the reader on, but not applied: only nested
      // groups remap their shapes.
      if (d > 0) group = *x;
    } else if (n == "nvGrpSpPr") {
      auto nv = nonVisual(d + 1);
      if (!nv) return base::Fail(nv.error());
      if (d > 0) group_hidden = nv->hidden;
    } else {
      return dec_.Skip();
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  // Hiding a group hides its whole content, whatever the shapes in it say. The check waits until
  // here because the children must be consumed in any case.
  if (group_hidden) return std::vector<pShape>{};
  // Done after the loop, once the group's transform is known. Shapes of inner groups were already
  // mapped into this group's child space by their own call, so nested transforms compose from the
  // inside out.
  for (pShape& s : out) s.pos = group.place(s.pos);
  return out;
}

// Picks one branch of an alternate-content element, so that the same drawing is not listed twice.
// Every branch is still parsed, as the stream cannot be rewound, and its elements count towards
// the limit.
base::Result<std::vector<pShape>> pParser::alternateShapes(int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  std::vector<pShape> choice, fallback;
  auto st = Children(dec_, [&](std::string_view n) -> base::Status {
    const bool is_fallback = n == "Fallback";
    auto s = shapes(d + 1);
    if (!s) return base::Fail(s.error());
    if (is_fallback) {
      for (pShape& p : *s) fallback.push_back(std::move(p));
    } else if (choice.empty()) {
      // The first branch that yields shapes wins; later ones are parsed and discarded. Fallback
      // shapes are returned only when no other branch gave any.
      choice = std::move(*s);
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return choice.empty() ? fallback : choice;
}

base::Result<pShape> pParser::shape(int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  if (auto k = keep(); !k) return base::Fail(k.error());
  pShape s;
  auto st = Children(dec_, [&](std::string_view n) -> base::Status {
    if (n == "nvSpPr" || n == "nvCxnSpPr") {
      auto nv = nonVisual(d + 1);
      if (!nv) return base::Fail(nv.error());
      s.ph = std::move(nv->kind);
      s.ph_idx = std::move(nv->idx);
      s.hidden = nv->hidden;
    } else if (n == "txBody") {
      auto p = paragraphs(d + 1);
      if (!p) return base::Fail(p.error());
      s.paras = std::move(*p);
    } else if (n == "spPr") {
      auto x = xfrmPos(d + 1);
      if (!x) return base::Fail(x.error());
      // Only the outer box matters here; the child space is used for groups alone.
      s.pos = x->box;
    } else {
      return dec_.Skip();
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return s;
}

// Searches the non-visual properties recursively, since the placeholder element may sit a level
// below the name and hidden flag. One hidden flag at any depth is enough, while the first
// placeholder found wins.
base::Result<pParser::nonVisualResult> pParser::nonVisual(int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  nonVisualResult out;
  auto st = Children(dec_, [&](std::string_view n) -> base::Status {
    nonVisualResult child;
    if (n == "ph") {
      child.kind = std::string(dec_.AttrValue("type"));
      // The default also makes kind non-empty, so a placeholder without a type passes the check
      // below and keeps its idx.
      if (child.kind.empty()) child.kind = "body";
      child.idx = std::string(dec_.AttrValue("idx"));
      if (auto s = dec_.Skip(); !s) return s;
    } else if (n == "cNvPr") {
      out.hidden = out.hidden || isHidden(dec_);
      if (auto s = dec_.Skip(); !s) return s;
    } else {
      auto sub = nonVisual(d + 1);
      if (!sub) return base::Fail(sub.error());
      out.hidden = out.hidden || sub->hidden;
      child.kind = std::move(sub->kind);
      child.idx = std::move(sub->idx);
    }
    // kind and idx move together, so they cannot come from two different placeholders.
    if (out.kind.empty() && !child.kind.empty()) {
      out.kind = std::move(child.kind);
      out.idx = std::move(child.idx);
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<aPara>> pParser::paragraphs(int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  std::vector<aPara> out;
  auto st = Children(dec_, [&](std::string_view n) -> base::Status {
    if (n != "p") return dec_.Skip();
    auto p = para(d + 1);
    if (!p) return base::Fail(p.error());
    // Blank paragraphs leave no trace; one holding just a line break has a piece and stays.
    if (!p->pieces.empty()) out.push_back(std::move(*p));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<aPara> pParser::para(int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  if (auto k = keep(); !k) return base::Fail(k.error());
  aPara p;
  auto st = Children(dec_, [&](std::string_view n) -> base::Status {
    if (n == "pPr") {
      std::int64_t lvl = 0;
      // lvl must be read before autoNum moves the reader into the children. Missing, invalid, zero
      // and negative levels keep the default, and larger ones are capped at kMaxListLevel.
      if (parseInt(dec_.AttrValue("lvl"), lvl) && lvl > 0) {
        p.lvl = static_cast<int>(std::min<std::int64_t>(lvl, kMaxListLevel));
      }
      return autoNum(p, d + 1);
    }
    if (n == "r" || n == "fld") {
      auto piece = run(d + 1);
      if (!piece) return base::Fail(piece.error());
      if (!piece->text.empty()) p.pieces.push_back(std::move(*piece));
      return base::Ok();
    }
    if (n == "br") {
      p.pieces.push_back(aPiece{true, ""});
      if (auto k = keep(); !k) return k;
    }
    return dec_.Skip();
  });
  if (!st) return base::Fail(st.error());
  return p;
}

// Consumes the children of the paragraph properties, so para must not skip that element again.
base::Status pParser::autoNum(aPara& p, int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  return Children(dec_, [&](std::string_view n) -> base::Status {
    if (n == "buChar") {
      p.bullet = bulletChar;
      p.bullet_char = std::string(dec_.AttrValue("char").substr(0, 8));
    } else if (n == "buNone") {
      p.bullet = bulletNone;
    } else if (n == "buAutoNum") {
      p.bullet = bulletAutoNum;
      p.scheme = std::string(dec_.AttrValue("type"));
      std::int64_t start = 0;
      // Only starts above 1 are stored: 5 is kept, 3000000000 becomes 1000000000, and 0 or 1 leave
      // p.start at its default.
      if (parseInt(dec_.AttrValue("startAt"), start) && start > 1) {
        p.start = std::min(start, kMaxAutoNumStart);
      }
    }
    return dec_.Skip();
  });
}

base::Result<aPiece> pParser::run(int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  if (auto k = keep(); !k) return base::Fail(k.error());
  aPiece piece;
  auto st = Children(dec_, [&](std::string_view n) -> base::Status {
    if (n == "t") {
      auto text = dec_.ReadText();
      if (!text) return base::Fail(text.error());
      // Appended rather than assigned, so several text elements in one run join up.
      piece.text += *text;
      return base::Ok();
    }
    if (n == "rPr") {
      piece.bold = dec_.AttrValue("b") == "1";
      piece.italic = dec_.AttrValue("i") == "1";
      const std::string_view strike = dec_.AttrValue("strike");
      piece.strike = strike == "sngStrike" || strike == "dblStrike";
      piece.code = false;
      return Children(dec_, [&](std::string_view c) -> base::Status {
        // Code has no attribute of its own in a run; the Latin typeface Consolas is what marks it.
        if (c == "latin") piece.code = dec_.AttrValue("typeface") == "Consolas";
        return dec_.Skip();
      });
    }
    return dec_.Skip();
  });
  if (!st) return base::Fail(st.error());
  return piece;
}

base::Result<pShape> pParser::picture(int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  if (auto k = keep(); !k) return base::Fail(k.error());
  // Passes d, not d + 1, because altText walks the children of this same picture element.
  auto a = altText(d);
  if (!a) return base::Fail(a.error());
  pShape s;
  s.pos = a->pos;
  s.hidden = a->hidden;
  aPara p;
  p.pieces.push_back(aPiece{false, objectMark("그림", a->alt)});
  s.paras.push_back(std::move(p));
  return s;
}

// Walks the whole subtree and keeps the first non-empty alternative text and the first valid
// position in document order. An element's own attributes are tried before its descendants'.
base::Result<pParser::altResult> pParser::altText(int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  altResult out;
  auto st = Children(dec_, [&](std::string_view n) -> base::Status {
    if (out.alt.empty()) out.alt = altAttr(dec_);
    if (!out.hidden && n == "cNvPr" && isHidden(dec_)) out.hidden = true;
    if (n == "xfrm") {
      auto x = xfrmBox(d + 1);
      if (!x) return base::Fail(x.error());
      if (!out.pos.set) out.pos = x->box;
      return base::Ok();
    }
    auto sub = altText(d + 1);
    if (!sub) return base::Fail(sub.error());
    if (!out.pos.set) out.pos = sub->pos;
    out.hidden = out.hidden || sub->hidden;
    if (out.alt.empty()) out.alt = std::move(sub->alt);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Recursive like altText: each call returns what its subtree holds, and the caller merges it,
// earlier finds taking precedence. Attributes are read before the descent, as the reader then
// leaves the start tag.
base::Result<pFrame> pParser::frame(int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  pFrame out;
  auto st = Children(dec_, [&](std::string_view n) -> base::Status {
    if (out.alt.empty()) out.alt = altAttr(dec_);
    // Only graphicData says what the frame holds: the extension lists before it carry "uri"
    // attributes of their own.
    if (out.uri.empty() && n == "graphicData") out.uri = trimmed(dec_.AttrValue("uri"));
    if (n == "cNvPr" && isHidden(dec_)) out.hidden = true;
    if (out.chart.empty() && n == "chart") out.chart = relAttr(dec_);
    if (out.diagram.empty() && n == "relIds") out.diagram = trimmed(dec_.AttrValue("dm"));
    if (n == "tbl") {
      auto rows = table(d + 1);
      if (!rows) return base::Fail(rows.error());
      // A later table replaces an earlier one only if that had no rows. Returning here also keeps
      // the search for charts and positions out of the cells.
      if (!out.rows || out.rows->empty()) out.rows = std::move(*rows);
      return base::Ok();
    }
    if (n == "xfrm") {
      auto x = xfrmBox(d + 1);
      if (!x) return base::Fail(x.error());
      if (!out.pos.set) out.pos = x->box;
      return base::Ok();
    }
    auto sub = frame(d + 1);
    if (!sub) return base::Fail(sub.error());
    if (!out.pos.set) out.pos = sub->pos;
    if ((!out.rows || out.rows->empty()) && sub->rows) out.rows = std::move(sub->rows);
    if (out.uri.empty()) out.uri = std::move(sub->uri);
    if (out.alt.empty()) out.alt = std::move(sub->alt);
    if (out.chart.empty()) out.chart = std::move(sub->chart);
    if (out.diagram.empty()) out.diagram = std::move(sub->diagram);
    out.hidden = out.hidden || sub->hidden;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<pRows> pParser::table(int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  pRows rows;
  auto st = Children(dec_, [&](std::string_view n) -> base::Status {
    if (n != "tr") return dec_.Skip();
    auto r = row(d + 1);
    if (!r) return base::Fail(r.error());
    rows.push_back(std::move(*r));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return rows;
}

base::Result<std::vector<pCell>> pParser::row(int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  std::vector<pCell> cells;
  auto st = Children(dec_, [&](std::string_view n) -> base::Status {
    if (n != "tc") return dec_.Skip();
    if (auto k = keep(); !k) return k;
    auto c = cell(d + 1);
    if (!c) return base::Fail(c.error());
    // A cell without text is kept, so the cells after it hold their column.
    cells.push_back(pCell{std::move(*c)});
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return cells;
}

base::Result<std::vector<aPara>> pParser::cell(int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  std::vector<aPara> paras;
  auto st = Children(dec_, [&](std::string_view n) -> base::Status {
    if (n != "txBody") return dec_.Skip();
    auto p = paragraphs(d + 1);
    if (!p) return base::Fail(p.error());
    paras = std::move(*p);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return paras;
}

base::Result<pXfrm> pParser::xfrmPos(int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  pXfrm out;
  auto st = Children(dec_, [&](std::string_view n) -> base::Status {
    auto x = n == "xfrm" ? xfrmBox(d + 1) : xfrmPos(d + 1);
    if (!x) return base::Fail(x.error());
    // Results overwrite each other until one has a position; from then on the first such transform
    // stays.
    if (!out.box.set) out = *x;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// A valid offset alone decides whether box or child counts as set. A size without an offset is
// stored but leaves it unset, and a malformed size keeps the default.
base::Result<pXfrm> pParser::xfrmBox(int d) {
  if (d > kMaxDepth) return base::Fail(DepthError());
  pXfrm out;
  auto st = Children(dec_, [&](std::string_view n) -> base::Status {
    if (n == "off") {
      if (ReadPair(dec_, "x", "y", out.box.x, out.box.y)) out.box.set = true;
    } else if (n == "ext") {
      ReadPair(dec_, "cx", "cy", out.box.cx, out.box.cy);
    } else if (n == "chOff") {
      if (ReadPair(dec_, "x", "y", out.child.x, out.child.y)) out.child.set = true;
    } else if (n == "chExt") {
      ReadPair(dec_, "cx", "cy", out.child.cx, out.child.cy);
    }
    return dec_.Skip();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<pShape>> parseSlide(std::string_view text) {
  XMLReader x(text);
  pParser p(x);
  for (;;) {
    auto t = x.Next();
    if (!t) return base::Fail(t.error());
    // A part without a shape tree gives an empty list, not an error.
    if (*t == Tok::kEOF) return std::vector<pShape>{};
    if (*t == Tok::kStart && x.Local() == "spTree") return p.shapes(0);
  }
}

// Builds the visible mark: "romanUcPeriod" with 4 gives "IV.", "alphaLcParenBoth" with 3 gives
// "(c)". The result is empty for n below 1, for numbers numeral refuses and for schemes outside
// these families, such as "arabicPeriod".
std::string autoNumMark(std::string_view scheme, std::int64_t n) {
  if (n <= 0) return {};
  std::string base;
  if (scheme.starts_with("alphaLc") || scheme.starts_with("alphaUc")) {
    if (!numeral(n, scheme.starts_with("alphaLc") ? "lowerLetter" : "upperLetter", base)) return {};
  } else if (scheme.starts_with("romanLc") || scheme.starts_with("romanUc")) {
    if (!numeral(n, scheme.starts_with("romanLc") ? "lowerRoman" : "upperRoman", base)) return {};
  } else if (scheme.starts_with("circleNumDb") || scheme.starts_with("circleNumWdWhite")) {
    if (!numeral(n, "decimalEnclosedCircle", base)) return {};
  } else {
    return {};
  }
  if (scheme.ends_with("ParenBoth")) return "(" + base + ")";
  if (scheme.ends_with("ParenR")) return base + ")";
  if (scheme.ends_with("Period")) return base + ".";
  // Schemes with no known suffix, like "circleNumDbPlain", show the bare numeral.
  return base;
}

}  // namespace dovrik::docgen
