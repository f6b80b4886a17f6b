#pragma once
// A reader of JSON, YAML and TOML that shares no code with rerev's codecs: Debian's
// /usr/bin/python3 with its json and tomllib modules and PyYAML (python3-yaml, safe
// loader). A document is answered in one canonical JSON text (keys sorted, ASCII only),
// so that a test compares what another program reads with the document it expects,
// itself written as JSON and put through the same canonical form.
//
// Keys that are not texts (YAML's `1:`, `~:`) keep their kind in the canonical form:
// they are written as "<kind>" followed by their canonical JSON, so that an
// integer-keyed mapping never equals a text-keyed one. TOML dates and times, and YAML
// timestamps, are written as {"<time>": "<their ISO text>"}.
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/subprocess.h"

namespace rerev::testing {

inline constexpr const char* kIndependentPython = "/usr/bin/python3";

inline constexpr const char* kIndependentReaderScript = R"PY(
import datetime, json, sys
kind = sys.argv[1]
text = sys.stdin.buffer.read().decode("utf-8")
if kind == "json":
    doc = json.loads(text)
elif kind == "toml":
    import tomllib
    doc = tomllib.loads(text)
elif kind == "yaml":
    import yaml
    doc = yaml.load(text, Loader=yaml.SafeLoader)
else:
    sys.exit("unknown format " + kind)
def canon(v):
    if isinstance(v, dict):
        out = {}
        for k, x in v.items():
            key = k if isinstance(k, str) else "<" + type(k).__name__ + ">" + json.dumps(canon(k), sort_keys=True)
            out[key] = canon(x)
        return out
    if isinstance(v, list):
        return [canon(x) for x in v]
    if isinstance(v, (datetime.date, datetime.time)):
        return {"<time>": v.isoformat()}
    return v
sys.stdout.write(json.dumps(canon(doc), sort_keys=True, ensure_ascii=True, separators=(",", ":")))
)PY";

// The canonical JSON of `text` read as `format` ("json", "yaml" or "toml"); an error,
// with the reader's own complaint, when it does not read.
inline Result<std::string> readIndependently(std::string_view format, std::string_view text) {
  RunOptions opts;
  opts.stdinData = std::string(text);
  RunResult partial;
  auto run = runProcess(Context::background(),
                        {kIndependentPython, "-c", kIndependentReaderScript, std::string(format)}, opts, &partial);
  if (!run) return fail(std::string(format) + " does not read: " + partial.err);
  return run->out;
}

}  // namespace rerev::testing
