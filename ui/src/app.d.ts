declare global {
  interface Window {
    webkit?: { messageHandlers?: { core?: { postMessage(message: string): Promise<unknown> } } };
    __narvBridge?: import('$lib/bridge').PageBridge;
  }
}
export {};
