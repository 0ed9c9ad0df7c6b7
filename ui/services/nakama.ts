// The service client library, loaded as a chunk of its own: evaluating it with the first script
// held the page's main thread (and the launcher's first bridge reply) for longer. The page awaits
// `nakamaReady` before anything talks to the service.
type Nakama = typeof import('@heroiclabs/nakama-js');

let lib: Nakama | null = null;

export const nakamaReady: Promise<Nakama> = import('@heroiclabs/nakama-js').then((m) => (lib = m));

/** The loaded library; before `nakamaReady` settles there is no service to talk to. */
export function nakama(): Nakama {
  if (!lib) throw new Error('network_error');
  return lib;
}
