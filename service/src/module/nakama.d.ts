// The part of Nakama's JavaScript runtime this module uses, written from Nakama's
// TypeScript runtime documentation (function reference and match handler pages).
declare namespace nkruntime {
  interface Context {
    env: { [key: string]: string };
    node: string;
    userId?: string;
    username?: string;
    sessionId?: string;
    matchId?: string;
    matchLabel?: string;
    matchTickRate?: number;
    headers?: { [name: string]: string[] }; // of an HTTP remote call
    queryParams?: { [name: string]: string[] }; // of an HTTP remote call, without the http key
    clientIp?: string;
  }

  interface Logger {
    info(format: string, ...params: unknown[]): void;
    warn(format: string, ...params: unknown[]): void;
    error(format: string, ...params: unknown[]): void;
    debug(format: string, ...params: unknown[]): void;
  }

  interface Presence {
    userId: string;
    sessionId: string;
    username: string;
    node: string;
  }

  interface MatchMessage {
    sender: Presence;
    opCode: number;
    data: ArrayBuffer;
    reliable: boolean;
    receiveTimeMs: number;
  }

  type MatchState = { [key: string]: any }; // eslint-disable-line @typescript-eslint/no-explicit-any

  interface MatchDispatcher {
    broadcastMessage(
      opCode: number,
      data?: string | null,
      presences?: Presence[] | null,
      sender?: Presence | null,
      reliable?: boolean,
    ): void;
    matchKick(presences: Presence[]): void;
    matchLabelUpdate(label: string): void;
  }

  interface Match {
    matchId: string;
    authoritative: boolean;
    label: string;
    size: number;
    tickRate: number;
    handlerName: string;
  }

  interface StorageReadRequest {
    collection: string;
    key: string;
    userId: string;
  }

  interface StorageObject {
    collection: string;
    key: string;
    userId: string;
    value: { [key: string]: any }; // eslint-disable-line @typescript-eslint/no-explicit-any
    version: string;
    permissionRead: number;
    permissionWrite: number;
    createTime: number;
    updateTime: number;
  }

  interface StorageWriteRequest {
    collection: string;
    key: string;
    userId: string;
    value: { [key: string]: any }; // eslint-disable-line @typescript-eslint/no-explicit-any
    version?: string;
    permissionRead?: number;
    permissionWrite?: number;
  }

  interface StorageWriteAck {
    collection: string;
    key: string;
    userId: string;
    version: string;
  }

  interface StorageDeleteRequest {
    collection: string;
    key: string;
    userId: string;
    version?: string; // deletes only that version; a mismatch or a missing object throws
  }

  // Requests of Nakama's storage API as its before-hooks get them (protojson, camelCase).
  interface WriteStorageObjectsRequest {
    objects: { collection: string; key: string; value: string; version: string; permissionRead?: number; permissionWrite?: number }[];
  }

  interface DeleteStorageObjectsRequest {
    objectIds: { collection: string; key: string; version: string }[];
  }

  interface Stream {
    mode?: number;
    subject?: string;
    subcontext?: string;
    label?: string;
  }

  interface LeaderboardRecord {
    leaderboardId: string;
    ownerId: string;
    username: string;
    score: number;
    subscore: number;
    metadata: { [key: string]: any }; // eslint-disable-line @typescript-eslint/no-explicit-any
    rank: number;
  }

  interface User {
    userId: string;
    username: string;
    displayName: string;
  }

  interface MatchmakerUser {
    presence: Presence;
    properties: { [key: string]: string | number };
    partyId?: string;
  }

  interface MatchmakerResult {
    properties: { [key: string]: string | number };
    presence: Presence;
    partyId?: string;
  }

  interface Account {
    user: User;
    email?: string;
    customId?: string;
    devices?: { id: string }[];
  }

  interface AuthResult {
    userId: string;
    username: string;
    created: boolean;
  }

  interface Nakama {
    uuidv4(): string;
    accountGetId(userId: string): Account;
    authenticateEmail(email: string, password: string, username?: string, create?: boolean): AuthResult;
    linkEmail(userId: string, email: string, password: string): void;
    sessionLogout(userId: string, token?: string, refreshToken?: string): void;
    sessionDisconnect(sessionId: string, reason?: number): void;
    binaryToString(data: ArrayBuffer): string; // throws unless the bytes are UTF-8
    base64UrlDecode(input: string, padding?: boolean): ArrayBuffer; // padding false: the input has none
    base64UrlEncode(input: ArrayBuffer | string, padding?: boolean): string;
    base64Encode(input: ArrayBuffer | string, padding?: boolean): string;
    base64Decode(input: string, padding?: boolean): ArrayBuffer; // padding true (default): adds what is missing
    sha256Hash(input: string): string;
    matchCreate(module: string, params?: { [key: string]: unknown }): string;
    matchGet(id: string): Match | null;
    matchList(
      limit: number,
      authoritative?: boolean | null,
      label?: string | null,
      minSize?: number | null,
      maxSize?: number | null,
      query?: string | null,
    ): Match[];
    matchSignal(id: string, data: string): string;
    // The node's cache, shared by every runtime VM of the node; ttl in seconds (0: none).
    localcacheGet(key: string, defaultValue?: string | number | boolean): string | number | boolean | undefined;
    localcachePut(key: string, value: string | number | boolean, ttl?: number): void;
    localcacheDelete(key: string): void;
    storageRead(keys: StorageReadRequest[]): StorageObject[];
    storageWrite(objects: StorageWriteRequest[]): StorageWriteAck[];
    storageDelete(keys: StorageDeleteRequest[]): void;
    storageList(
      userId: string | null,
      collection: string,
      limit?: number,
      cursor?: string,
    ): { objects?: StorageObject[]; cursor?: string };
    notificationSend(
      userId: string,
      subject: string,
      content: { [key: string]: unknown },
      code: number,
      senderId?: string | null,
      persistent?: boolean,
    ): void;
    streamUserJoin(userId: string, sessionId: string, stream: Stream, hidden?: boolean, persistence?: boolean): void;
    streamUserLeave(userId: string, sessionId: string, stream: Stream): void;
    streamUserList(stream: Stream, includeHidden?: boolean, includeNotHidden?: boolean): (Presence & { status?: string })[];
    streamSend(stream: Stream, data: string, presences?: Presence[] | null, reliable?: boolean): void;
    streamCount(stream: Stream): number;
    sqlQuery(query: string, args?: unknown[]): { [column: string]: unknown }[];
    usersGetId(userIds: string[]): User[];
    leaderboardCreate(
      id: string,
      authoritative: boolean,
      sortOrder?: string,
      operator?: string,
      resetSchedule?: string | null,
      metadata?: { [key: string]: unknown } | null,
      enableRanks?: boolean, // without it, owner records report rank 0
    ): void;
    leaderboardRecordWrite(
      id: string,
      ownerId: string,
      username?: string,
      score?: number,
      subscore?: number,
      metadata?: { [key: string]: unknown } | null,
    ): LeaderboardRecord;
    leaderboardRecordsList(
      id: string,
      ownerIds?: string[] | null,
      limit?: number,
      cursor?: string,
      overrideExpiry?: number,
    ): { records?: LeaderboardRecord[]; ownerRecords?: LeaderboardRecord[]; nextCursor?: string; prevCursor?: string };
    httpRequest(
      url: string,
      method: "get" | "post" | "put" | "delete" | "head",
      headers?: { [key: string]: string },
      body?: string,
      timeout?: number,
    ): { code: number; headers: { [key: string]: string }; body: string };
    friendsList(
      userId: string,
      limit?: number,
      state?: number,
      cursor?: string,
    ): { friends?: { user: User; state: number; updateTime: number }[]; cursor?: string };
  }

  type RpcFunction = (ctx: Context, logger: Logger, nk: Nakama, payload: string) => string | void;

  type MatchmakerMatchedFunction = (
    ctx: Context,
    logger: Logger,
    nk: Nakama,
    matches: MatchmakerResult[],
  ) => string | void;

  // Realtime envelopes reach before-hooks in camelCase, every field present (null if unset).
  interface MatchmakerAddMessage {
    minCount: number;
    maxCount: number;
    query: string;
    stringProperties: { [key: string]: string };
    numericProperties: { [key: string]: number };
    countMultiple: number | null;
  }

  interface EnvelopeMatchmakerAdd {
    cid?: string;
    matchmakerAdd: MatchmakerAddMessage;
  }

  // Answers the (possibly changed) envelope, or throws {message, code} to refuse it.
  // Runs after Nakama handled the message: the answer sent (null on none) and the message as sent.
  type RtAfterHookFunction<TOut, TIn> = (ctx: Context, logger: Logger, nk: Nakama, output: TOut | null, input: TIn) => void;

  interface EnvelopeChannelMessageSend {
    channelMessageSend: { channelId: string; content: string };
  }

  interface EnvelopeChannelMessageAck {
    channelMessageAck?: { channelId?: string; messageId?: string };
  }

  type RtBeforeHookFunction<T> = (ctx: Context, logger: Logger, nk: Nakama, envelope: T) => T;

  interface MatchHandler {
    matchInit: (
      ctx: Context,
      logger: Logger,
      nk: Nakama,
      params: { [key: string]: unknown },
    ) => { state: MatchState; tickRate: number; label: string };
    matchJoinAttempt: (
      ctx: Context,
      logger: Logger,
      nk: Nakama,
      dispatcher: MatchDispatcher,
      tick: number,
      state: MatchState,
      presence: Presence,
      metadata: { [key: string]: unknown },
    ) => { state: MatchState; accept: boolean; rejectMessage?: string } | null;
    matchJoin: (
      ctx: Context,
      logger: Logger,
      nk: Nakama,
      dispatcher: MatchDispatcher,
      tick: number,
      state: MatchState,
      presences: Presence[],
    ) => { state: MatchState } | null;
    matchLeave: (
      ctx: Context,
      logger: Logger,
      nk: Nakama,
      dispatcher: MatchDispatcher,
      tick: number,
      state: MatchState,
      presences: Presence[],
    ) => { state: MatchState } | null;
    matchLoop: (
      ctx: Context,
      logger: Logger,
      nk: Nakama,
      dispatcher: MatchDispatcher,
      tick: number,
      state: MatchState,
      messages: MatchMessage[],
    ) => { state: MatchState } | null;
    matchSignal: (
      ctx: Context,
      logger: Logger,
      nk: Nakama,
      dispatcher: MatchDispatcher,
      tick: number,
      state: MatchState,
      data: string,
    ) => { state: MatchState; data?: string } | null;
    matchTerminate: (
      ctx: Context,
      logger: Logger,
      nk: Nakama,
      dispatcher: MatchDispatcher,
      tick: number,
      state: MatchState,
      graceSeconds: number,
    ) => { state: MatchState } | null;
  }

  interface AccountEmail {
    email?: string;
    password?: string;
    vars?: { [key: string]: string };
  }

  interface AuthenticateEmailRequest {
    account?: AccountEmail;
    create?: boolean | null; // Nakama writes an unset wrapper as null: absent or null means true
    username?: string;
  }

  interface EnvelopeStatusUpdate {
    cid?: string;
    statusUpdate: { status?: string };
  }

  // Answers the request to carry out (possibly changed), or throws {message, code} to refuse it.
  type BeforeHookFunction<T> = (ctx: Context, logger: Logger, nk: Nakama, data: T) => T | void;

  interface Initializer {
    registerRpc(id: string, fn: RpcFunction): void;
    registerMatch(name: string, handler: MatchHandler): void;
    registerMatchmakerMatched(fn: MatchmakerMatchedFunction): void;
    registerBeforeWriteStorageObjects(fn: BeforeHookFunction<WriteStorageObjectsRequest>): void;
    registerBeforeDeleteStorageObjects(fn: BeforeHookFunction<DeleteStorageObjectsRequest>): void;
    registerRtBefore(id: "MatchmakerAdd", fn: RtBeforeHookFunction<EnvelopeMatchmakerAdd>): void;
    registerRtBefore(id: "StatusUpdate", fn: RtBeforeHookFunction<EnvelopeStatusUpdate>): void;
    registerRtAfter(id: "ChannelMessageSend", fn: RtAfterHookFunction<EnvelopeChannelMessageAck, EnvelopeChannelMessageSend>): void;
    registerBeforeAuthenticateEmail(fn: BeforeHookFunction<AuthenticateEmailRequest>): void;
    registerBeforeLinkEmail(fn: BeforeHookFunction<AccountEmail>): void;
    registerBeforeAuthenticateDevice(fn: BeforeHookFunction<AuthenticateDeviceRequest>): void;
    registerBeforeUpdateAccount(fn: BeforeHookFunction<UpdateAccountRequest>): void;
  }

  interface AuthenticateDeviceRequest {
    account?: { id?: string; vars?: { [key: string]: string } };
    create?: boolean | null;
    username?: string;
  }

  interface UpdateAccountRequest {
    username?: string | null;
    displayName?: string | null;
  }

  // gRPC codes, for errors thrown from RPCs: {message, code}.
  const enum Codes {
    INVALID_ARGUMENT = 3,
    NOT_FOUND = 5,
    ALREADY_EXISTS = 6,
    PERMISSION_DENIED = 7,
    FAILED_PRECONDITION = 9,
    UNAVAILABLE = 14,
  }
}
