/*
 * Writes the skill records as JSON objects whose keys follow the order of the calls.
 */
#include "skills/skill.h"

#include "base/json.h"

namespace dovrik::skills {

void to_json(base::OrderedJson& j, const Skill& v) {
  base::JsonOut o(j);
  o.Always("name", v.name);
  o.Always("description", v.description);
  o.Always("dir", v.dir);
  o.Always("source", v.source);
  o.Always("root", v.root);
  o.Always("enabled", v.enabled);
  o.Always("always_on", v.always_on);
}

void to_json(base::OrderedJson& j, const File& v) {
  base::JsonOut o(j);
  o.Always("path", v.path);
  o.Always("size", v.size);
  // Left out when false, so a reader must take a missing exec as false.
  o.OmitEmpty("exec", v.exec);
}

void to_json(base::OrderedJson& j, const Skipped& v) {
  base::JsonOut o(j);
  o.Always("path", v.path);
  o.Always("reason", v.reason);
}

}  // namespace dovrik::skills
