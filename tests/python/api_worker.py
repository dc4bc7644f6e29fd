"""A child interpreter that runs snippets against the built module: one JSON line in ({"code", "mode"}), one out
({"ok", "value"} or {"ok": false, "type", "message", "notes"}). Names assigned by one snippet stay for the next;
`kc` is the module, `c` an ApiClient. Results are described as plain JSON: records as {"class", attributes...},
UUIDs and enumeration members as text, datetimes in ISO form."""

import datetime
import enum
import json
import sys
import uuid


def describe(value):
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, (bytes, bytearray)):
        return {"bytes": bytes(value).hex()}
    if isinstance(value, uuid.UUID):
        return str(value)
    if isinstance(value, datetime.datetime):
        return value.isoformat()
    if isinstance(value, (list, tuple)):
        return [describe(v) for v in value]
    if isinstance(value, dict):
        return {str(k): describe(v) for k, v in value.items()}
    if isinstance(value, enum.Enum) or type(value).__repr__ is not object.__repr__ and hasattr(type(value), "__int__"):
        return repr(value)
    out = {"class": type(value).__name__}
    for name in dir(value):
        if name.startswith("_"):
            continue
        attr = getattr(value, name)
        if not callable(attr) or isinstance(attr, (int, str)):
            out[name] = describe(attr)
    return out


def main():
    # Answers go out on a copy of the original standard output; what the module itself prints on file
    # descriptor 1 (the device login's messages) goes to standard error instead.
    import os

    channel = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    import kavelo_cloud as kc

    namespace = {"kc": kc, "uuid": uuid, "c": kc.ApiClient(), "describe": describe}
    for line in sys.stdin:
        request = json.loads(line)
        try:
            if request.get("mode") == "exec":
                exec(request["code"], namespace)
                answer = {"ok": True, "value": None}
            else:
                answer = {"ok": True, "value": describe(eval(request["code"], namespace))}
        except BaseException as e:  # noqa: B902 - everything goes back to the test, KeyboardInterrupt included
            answer = {"ok": False, "type": type(e).__name__, "message": str(e),
                      "notes": list(getattr(e, "__notes__", []))}
        channel.write(json.dumps(answer) + "\n")
        channel.flush()


if __name__ == "__main__":
    main()
