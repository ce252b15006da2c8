// Window events by which the chat pages ask other parts of the app to open an
// employee or the remote view of a cloud browser. A listener that handles the
// request calls preventDefault() on the event.

/** Detail of "kavro:open-remote": a known snapshot, or the employee whose browser to open. */
export interface OpenRemoteRequest {
  snapshotId?: string;
  employeeId?: string;
}

export const OPEN_REMOTE_EVENT = "kavro:open-remote";
export const OPEN_EMPLOYEE_EVENT = "kavro:open-employee";

/** Asks for the remote view; true when a listener took the request. */
export function requestRemoteDesktop(request: OpenRemoteRequest): boolean {
  const event = new CustomEvent<OpenRemoteRequest>(OPEN_REMOTE_EVENT, { detail: request, cancelable: true });
  return !window.dispatchEvent(event);
}

/** Asks for an employee to be opened; true when a listener took the request. */
export function requestOpenEmployee(employeeId: string): boolean {
  const event = new CustomEvent<{ employeeId: string }>(OPEN_EMPLOYEE_EVENT, { detail: { employeeId }, cancelable: true });
  return !window.dispatchEvent(event);
}
