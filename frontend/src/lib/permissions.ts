// Whether the signed-in user may do something. The service enforces rights on
// every request; the front end shows write actions to every signed-in user,
// whatever `permissions` list the user record carries.
import type { User } from "../api/types";

export function hasPermission(user: User | null | undefined, _permission: string): boolean {
  return !!user;
}
