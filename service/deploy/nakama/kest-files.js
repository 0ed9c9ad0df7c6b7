// Map files and thumbnails on a Nakama deployment (njs 0.7). nginx hands /kest/maps/file and
// /kest/maps/thumb to these handlers; each asks the module's http-key call through an internal
// location (kest-files.conf) and sends its answer as bytes. A remote call answers text,
// so the module writes a JSON line with the byte count and the response headers, then the
// base64url text of each stored part on a line of its own.

var REFUSALS = {
  400: ["invalid_request", 3],
  403: ["forbidden", 7],
  404: ["not_found", 5],
};

// The Node host's error body and headers; anything but the module's own refusals is a 503.
function refuse(r, status) {
  var known = REFUSALS[status];
  var key = known ? known[0] : "service_unavailable";
  r.headersOut["Content-Type"] = "application/json";
  r.headersOut["Cache-Control"] = "no-store";
  r.headersOut["Access-Control-Allow-Origin"] = "*";
  r.return(known ? status : 503, JSON.stringify({ error: key, message: key, code: known ? known[1] : 14 }));
}

// One value of a query parameter; a repeated one is no value.
function arg(r, name) {
  var v = r.args[name];
  return typeof v === "string" ? v : "";
}

function answerText(reply) {
  return reply.responseBuffer !== undefined && reply.responseBuffer !== null ? reply.responseBuffer.toString() : reply.responseText || "";
}

function relay(r, location, payload) {
  r.subrequest(location, { method: "POST", body: JSON.stringify(payload) })
    .then(function (reply) {
      if (reply.status !== 200) return refuse(r, reply.status);
      var text = answerText(reply);
      var nl = text.indexOf("\n");
      if (nl < 0) return refuse(r, 503);
      var head = JSON.parse(text.slice(0, nl));
      var parts = text.slice(nl + 1).split("\n");
      var bytes = [];
      for (var i = 0; i < parts.length; i++) bytes.push(Buffer.from(parts[i], "base64url"));
      var body = Buffer.concat(bytes);
      if (typeof head.size !== "number" || body.length !== head.size) {
        r.error("kest-files: " + location + " answered " + body.length + " bytes of " + head.size);
        return refuse(r, 503);
      }
      for (var name in head.headers) r.headersOut[name] = head.headers[name];
      r.headersOut["Access-Control-Allow-Origin"] = "*";
      r.return(200, body);
    })
    .catch(function (e) {
      r.error("kest-files: " + location + ": " + e);
      refuse(r, 503);
    });
}

function mapFile(r) {
  relay(r, "/kest/internal/map_file", { ticket: arg(r, "ticket") });
}

function mapThumb(r) {
  relay(r, "/kest/internal/map_thumb", { sha256: arg(r, "sha256") });
}

export default { mapFile: mapFile, mapThumb: mapThumb };
