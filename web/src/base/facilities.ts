// The calls the page makes to the shell itself (not to the command table), and
// the window events the shell sends. The shell implements exactly this list;
// anything else under "plugin:" is refused by it.
//
// Every call goes through the shell's bridge, `invoke(name, args)`. Arguments are
// one JSON object; optional members are sent as null, never left out. A call
// resolves with the result shown, or rejects with an error text (a string).

/** Name of the global unit tests install their stand-in bridge under (the shell puts none on `window`). */
export const IPC_GLOBAL = '__KD_IPC__';

/**
 * The event the application's module asks the shell for its bridge with, once,
 * as it loads: a CustomEvent on the document whose detail is a function that
 * is given the bridge. The shell answers the first such event only.
 */
export const IPC_TAKE_EVENT = 'kd-ipc-take';

/** The shape of the bridge. */
export interface IpcBridge {
  /** Resolves with the JSON result; rejects with the error text as a string. */
  invoke(command: string, args: object): Promise<unknown>;
  /** Subscribes to a named event of any window; returns the unsubscribe function. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface FacilityCalls {
  /**
   * Native open dialog. `directory` picks folders instead of files; `multiple`
   * allows several. Result: the chosen path, an array of paths when `multiple`,
   * or null when the user cancels.
   */
  'plugin:dialog|open': {
    args: { directory: boolean; multiple: boolean; title: string | null; defaultPath: string | null };
    result: string | string[] | null;
  };
  /**
   * Native save dialog. `defaultPath` is a file name or a full path to propose;
   * `filters` may be empty. Result: the chosen path, or null when cancelled.
   */
  'plugin:dialog|save': {
    args: { title: string | null; defaultPath: string | null; filters: DialogFilter[] };
    result: string | null;
  };
  /**
   * Opens a URL with the system handler. Only "http:", "https:", "mailto:" and
   * "tel:" URLs are allowed; any other fails with an error text that contains
   * the URL. Local paths are never opened this way.
   */
  'plugin:opener|open_url': { args: { url: string }; result: null };
  /** Shows each path selected in the system file manager. */
  'plugin:opener|reveal_item_in_dir': { args: { paths: string[] }; result: null };
  /** The application's version text ("1.3.2"). */
  'plugin:app|version': { args: Record<string, never>; result: string };
  /** The user's home folder on the local machine. */
  'plugin:path|home_dir': { args: Record<string, never>; result: string };
  /** Sets the zoom factor of the calling web view (1 = 100 %). */
  'plugin:webview|set_zoom': { args: { factor: number }; result: null };
  /** Destroys the calling window at once, without another close request. */
  'plugin:window|destroy': { args: Record<string, never>; result: null };
  /**
   * Starts a window move with the pointer; sent on a primary-button press on a
   * drag region, while the button is still down.
   */
  'plugin:window|start_dragging': { args: Record<string, never>; result: null };
  /** Maximises the calling window, or restores it when it is maximised. */
  'plugin:window|toggle_maximize': { args: Record<string, never>; result: null };
}

export type FacilityName = keyof FacilityCalls;

/** Every facility call name, for the shell's allow-list and for tests. */
export const FACILITY_CALLS: readonly FacilityName[] = [
  'plugin:dialog|open',
  'plugin:dialog|save',
  'plugin:opener|open_url',
  'plugin:opener|reveal_item_in_dir',
  'plugin:app|version',
  'plugin:path|home_dir',
  'plugin:webview|set_zoom',
  'plugin:window|destroy',
  'plugin:window|start_dragging',
  'plugin:window|toggle_maximize',
];

/** Pointer position in the web view, in its logical (CSS at zoom 1) pixels from the top-left corner. */
export interface DropPosition {
  x: number;
  y: number;
}

/** Payload of the file drag-and-drop events. */
export interface DropPayload {
  /** Absolute local paths of the dragged files; empty for `drag_leave`. */
  paths: string[];
  position: DropPosition;
}

/**
 * Window events, delivered only to the page of the window concerned.
 *
 * CLOSE_REQUESTED (payload {}): the user asked to close the window. When the
 * page has a listener for it, the shell does not close the window; the page
 * calls "plugin:window|destroy" when closing may go on. When the page has no
 * listener, the shell closes the window as usual.
 *
 * The drag events replace the web view's own handling of files dragged in
 * from the system (the web view never opens a dropped file):
 * DRAG_ENTER {paths, position}, DRAG_OVER {paths, position} (repeated while
 * moving), DRAG_DROP {paths, position}, DRAG_LEAVE {paths: [], position}.
 */
export const WINDOW_EVENTS = {
  CLOSE_REQUESTED: 'window://close_requested',
  DRAG_ENTER: 'window://drag_enter',
  DRAG_OVER: 'window://drag_over',
  DRAG_DROP: 'window://drag_drop',
  DRAG_LEAVE: 'window://drag_leave',
} as const;

export type WindowEventName = (typeof WINDOW_EVENTS)[keyof typeof WINDOW_EVENTS];
