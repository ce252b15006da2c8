export * from "./types";
export * from "./ports";
export * from "./graph";
export * from "./document";
export * from "./results";
export * from "./native";
