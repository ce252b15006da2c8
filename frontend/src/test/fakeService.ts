// Starts the fake service for a test file and points the API base at it.
import { afterAll, beforeAll, beforeEach, vi } from "vitest";
import { startFakeService } from "../../../tests/fake-service/server.mjs";

export type FakeService = Awaited<ReturnType<typeof startFakeService>>;

/** A fake service on a free loopback port for the tests of one file. */
export function useFakeService(): () => FakeService {
  let service: FakeService | undefined;
  beforeAll(async () => {
    service = await startFakeService({ port: 0 });
    vi.stubEnv("VITE_KAVRO_API_BASE", service.url);
  });
  beforeEach(() => service?.reset());
  afterAll(async () => {
    vi.unstubAllEnvs();
    await service?.close();
  });
  return () => {
    if (!service) throw new Error("fake service not started");
    return service;
  };
}
