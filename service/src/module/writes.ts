// Storage that two calls can change at once. Nakama runs remote calls in parallel and each match
// on its own goroutine, so a record read, changed and written back could undo another call's
// change made in between. Such writes name the version they read ("*": nothing was there); when
// another call wrote first, Nakama refuses the whole batch and the change is made again from a
// fresh read.

// A conflict means another call's write landed, so a call loses at most once per call racing
// it; past this many the record is under a flood, and the call gives up.
var STORAGE_TRIES = 30;

// Nakama's refusal of a write or delete over a version that is no longer there.
function isVersionConflict(e: unknown): boolean {
  var text = e && typeof (e as { message?: unknown }).message === "string" ? (e as { message: string }).message : String(e);
  return text.indexOf("version check failed") >= 0;
}

function objectId(collection: string, key: string, userId: string | null | undefined): string {
  return collection + "\n" + key + "\n" + (userId || SYSTEM_USER);
}

// The objects found by one read, by collection, key and owner.
interface Found {
  [id: string]: nkruntime.StorageObject;
}

function foundObject(found: Found, collection: string, key: string, userId: string): nkruntime.StorageObject | null {
  return found[objectId(collection, key, userId)] || null;
}

interface StorageChange<T> {
  writes: nkruntime.StorageWriteRequest[];
  result: T;
}

// Writes `writes` in one batch and answers their acks; null when another call wrote one of them
// first and tries are left to redo the change. Out of tries, the call fails as the service
// being busy.
function writeOnce(nk: nkruntime.Nakama, writes: nkruntime.StorageWriteRequest[], attempt: number): nkruntime.StorageWriteAck[] | null {
  try {
    return (writes.length && nk.storageWrite(writes)) || [];
  } catch (e) {
    if (!isVersionConflict(e)) throw e;
    if (attempt >= STORAGE_TRIES) refuse("service_unavailable", 14);
    return null;
  }
}

// Reads `reads`, lets `change` decide the writes from what it found, and writes them over the
// versions read: a write of an object among `reads` without a version of its own is made only
// over the version found, or only where none was. `change` runs again on a conflict, so it
// must have no other effect; refusing (throwing) writes nothing.
function updateStorage<T>(nk: nkruntime.Nakama, reads: nkruntime.StorageReadRequest[], change: (found: Found) => StorageChange<T>): T {
  for (var attempt = 1; ; attempt++) {
    var objects = nk.storageRead(reads);
    var found: Found = {};
    for (var i = 0; i < objects.length; i++) found[objectId(objects[i].collection, objects[i].key, objects[i].userId)] = objects[i];
    var wanted: { [id: string]: boolean } = {};
    for (var r = 0; r < reads.length; r++) wanted[objectId(reads[r].collection, reads[r].key, reads[r].userId)] = true;
    var plan = change(found);
    var writes: nkruntime.StorageWriteRequest[] = [];
    for (var w = 0; w < plan.writes.length; w++) {
      var write = plan.writes[w];
      var id = objectId(write.collection, write.key, write.userId);
      if (write.version === undefined && wanted[id]) write = withVersion(write, found[id] ? found[id].version : "*");
      writes.push(write);
    }
    if (writeOnce(nk, writes, attempt)) return plan.result;
  }
}

function withVersion(w: nkruntime.StorageWriteRequest, version: string | undefined): nkruntime.StorageWriteRequest {
  var out: nkruntime.StorageWriteRequest = {
    collection: w.collection,
    key: w.key,
    userId: w.userId,
    value: w.value,
    permissionRead: w.permissionRead,
    permissionWrite: w.permissionWrite,
  };
  // An object read from a host that keeps no versions is written as before.
  if (version) out.version = version;
  return out;
}

// Deletes those of the objects that `drop` picks, each only over the version it was picked in;
// one changed meanwhile by another call is looked at again.
function deleteWhere(nk: nkruntime.Nakama, keys: nkruntime.StorageReadRequest[], drop: (o: nkruntime.StorageObject) => boolean): void {
  for (var attempt = 1; ; attempt++) {
    var objects = nk.storageRead(keys);
    var gone: nkruntime.StorageDeleteRequest[] = [];
    for (var i = 0; i < objects.length; i++) {
      if (!drop(objects[i])) continue;
      var d: nkruntime.StorageDeleteRequest = { collection: objects[i].collection, key: objects[i].key, userId: objects[i].userId };
      if (objects[i].version) d.version = objects[i].version;
      gone.push(d);
    }
    if (!gone.length) return;
    try {
      nk.storageDelete(gone);
      return;
    } catch (e) {
      if (!isVersionConflict(e)) throw e;
      if (attempt >= STORAGE_TRIES) refuse("service_unavailable", 14);
    }
  }
}
