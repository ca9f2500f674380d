// The PowerPoint reader's records: shapes of a slide, layout, master or notes part with their
// placeholders, positions, paragraphs and tables, and the parser that reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dovrik::docgen {

class XMLReader;

struct pPos {
  std::int64_t x = 0, y = 0, cx = 0, cy = 0;
  bool set = false;
  // y + cy; nothing when it overflows.
  std::optional<std::int64_t> bottom() const;
};

struct pXfrm {
  pPos box;
  pPos child;
  // A position mapped through this group transform; unset when the result does not fit.
  pPos place(const pPos& p) const;
};

enum aBullet { bulletUnset = 0, bulletNone = 1, bulletChar = 2, bulletAutoNum = 3 };

struct aPiece {
  bool br = false;
  std::string text;
  bool bold = false, italic = false, code = false, strike = false;
};

struct aPara {
  int lvl = 0;
  int bullet = bulletUnset;
  std::string bullet_char;  // of a buChar bullet
  std::int64_t start = 0;
  std::string scheme;
  std::vector<aPiece> pieces;
};

struct pCell {
  std::vector<aPara> paras;
};

using pRows = std::vector<std::vector<pCell>>;

struct pShape {
  std::string ph;
  std::string ph_idx;
  pPos pos;
  bool hidden = false;
  std::vector<aPara> paras;
  std::optional<pRows> rows;
  std::string chart;
  std::string diagram;  // relationship id of a diagram's data model
  std::string alt;

  std::vector<std::string> phKeys() const;
};

struct pFrame {
  std::optional<pRows> rows;
  std::string uri;
  std::string alt;
  std::string chart;
  std::string diagram;
  pPos pos;
  bool hidden = false;

  std::string name() const;
};

class pParser {
 public:
  explicit pParser(XMLReader& dec) : dec_(dec) {}

  base::Result<std::vector<pShape>> shapes(int d);
  base::Result<pShape> shape(int d);

 private:
  struct nonVisualResult {
    std::string kind, idx;
    bool hidden = false;
  };
  struct altResult {
    std::string alt;
    pPos pos;
    bool hidden = false;
  };
  base::Status keep();
  base::Result<pShape> picture(int d);
  base::Result<pFrame> frame(int d);
  base::Result<std::vector<pShape>> alternateShapes(int d);
  base::Result<nonVisualResult> nonVisual(int d);
  base::Result<std::vector<aPara>> paragraphs(int d);
  base::Result<aPara> para(int d);
  base::Status autoNum(aPara& p, int d);
  base::Result<aPiece> run(int d);
  base::Result<altResult> altText(int d);
  base::Result<pRows> table(int d);
  base::Result<std::vector<pCell>> row(int d);
  base::Result<std::vector<aPara>> cell(int d);
  base::Result<pXfrm> xfrmPos(int d);
  base::Result<pXfrm> xfrmBox(int d);

  XMLReader& dec_;
  int count_ = 0;
};

base::Result<std::vector<pShape>> parseSlide(std::string_view text);
bool isHidden(const XMLReader& x);
std::string autoNumMark(std::string_view scheme, std::int64_t n);

}  // namespace dovrik::docgen
