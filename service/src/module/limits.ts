// Rates kept in Nakama's node-local cache, which every runtime VM of a node shares (RPCs,
// hooks and matches alike), so a bound holds across VMs without a storage write per call.

// Takes one token from the bucket under `key`: `burst` at most, refilled at `perMinute`.
// Answers false when none is left. The cache has no atomic update: two calls at the same
// instant on two VMs may both take the last token, so the bound is loose by a call or two,
// never more. A node restart refills every bucket.
function takeToken(nk: nkruntime.Nakama, key: string, burst: number, perMinute: number, now: number): boolean {
  var tokens = burst;
  var held = nk.localcacheGet(key);
  if (typeof held === "string") {
    var parts = held.split(":");
    var left = Number(parts[0]);
    var at = Number(parts[1]);
    if (parts.length === 2 && isFinite(left) && isFinite(at)) tokens = Math.min(burst, left + (Math.max(0, now - at) * perMinute) / 60000);
  }
  if (tokens < 1) return false;
  // Past this many seconds without a call the bucket is full again: the entry may go.
  var ttl = Math.ceil((burst * 60) / perMinute) + 1;
  nk.localcachePut(key, tokens - 1 + ":" + now, ttl);
  return true;
}
