// Types of @orvix/extension for extensions written in TypeScript.
import { EventEmitter } from "events";

export interface RequestContext {
    locale?: string;
    requestType?: "ReadWrite" | "Subscription";
    socketID?: number;
    subscriptionID?: number;
}

export interface ServerCommand {
    symbol: string;
    writeValue?: unknown;
    [member: string]: unknown;
}

export class CommandError extends Error {
    constructor(code: number, reason: string, extensionCode?: boolean);
    code: number;
    extensionCode: boolean;
}

export interface ExtensionOptions {
    argv?: string[];
    registration?: { [notification: string]: boolean };
}

export class Extension extends EventEmitter {
    constructor(options?: ExtensionOptions);
    readonly domain: string;
    readonly arguments: string[];
    config: unknown;
    settings: unknown;
    command(name: string, handler: (command: any, context: RequestContext) => unknown): this;
    log(level: "verbose" | "info" | "warning" | "error" | "critical", ...parts: unknown[]): void;
    start(): void;
    raiseEvent(name: string, payload?: unknown): void;
    request(commands: ServerCommand[]): Promise<ServerCommand[]>;
    subscribeEvents(id: number, filter?: string): Promise<ServerCommand[]>;
    unsubscribeEvents(id: number): Promise<ServerCommand[]>;
}

export function parseArguments(argv: string[]): { url: string; logLevel: string; domain: string; rest: string[] };
