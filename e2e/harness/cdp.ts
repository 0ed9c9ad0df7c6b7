import WebSocket from 'ws';

/**
 * A bare DevTools connection to the launcher's page. Playwright pauses every new target for its
 * own debugger, which makes a refused window.open hang; this one does not.
 */
export class RawPage {
  private nextId = 0;
  private readonly pending = new Map<number, (reply: { result?: unknown; error?: unknown }) => void>();

  private constructor(private readonly socket: WebSocket) {
    socket.on('message', (data) => {
      const message = JSON.parse(data.toString()) as { id?: number; result?: unknown; error?: unknown };
      if (message.id !== undefined) this.pending.get(message.id)?.(message);
    });
  }

  static async open(port: number): Promise<RawPage> {
    const targets = (await (await fetch(`http://127.0.0.1:${port}/json/list`)).json()) as {
      type: string;
      webSocketDebuggerUrl: string;
    }[];
    const page = targets.find((t) => t.type === 'page');
    if (!page) throw new Error('no page target');
    const socket = new WebSocket(page.webSocketDebuggerUrl);
    await new Promise((resolve, reject) => socket.once('open', resolve).once('error', reject));
    return new RawPage(socket);
  }

  /** Evaluates an expression in the page and returns its value (promises are awaited). */
  async evaluate(expression: string, timeoutMs = 10_000): Promise<unknown> {
    const id = ++this.nextId;
    const reply = await new Promise<{ result?: unknown; error?: unknown }>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`evaluate timed out: ${expression}`)), timeoutMs);
      this.pending.set(id, (r) => {
        clearTimeout(timer);
        this.pending.delete(id);
        resolve(r);
      });
      this.socket.send(
        JSON.stringify({
          id,
          method: 'Runtime.evaluate',
          params: { expression, awaitPromise: true, returnByValue: true },
        }),
      );
    });
    if (reply.error) throw new Error(JSON.stringify(reply.error));
    const result = reply.result as { result: { value?: unknown }; exceptionDetails?: unknown };
    if (result.exceptionDetails) throw new Error(JSON.stringify(result.exceptionDetails));
    return result.result.value;
  }

  close(): void {
    this.socket.close();
  }
}
