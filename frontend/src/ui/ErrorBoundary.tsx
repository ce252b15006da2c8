// The error boundaries: the application's replaces the whole window, a page's
// replaces only that page until its key (the path) changes.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { Button } from "./Busy";

interface State {
  error: Error | null;
}

export class AppErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("[kavro] render crashed", error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="app-crash" role="alert">
        <h1>界面出错了</h1>
        <p className="crash-message">{error.message}</p>
        <pre className="crash-stack">{error.stack}</pre>
        <Button onClick={() => window.location.reload()}>重新加载</Button>
      </div>
    );
  }
}

export class PageErrorBoundary extends Component<{ resetKey: string; children: ReactNode }, State & { key: string }> {
  state = { error: null as Error | null, key: this.props.resetKey };

  static getDerivedStateFromError(error: Error) {
    return { error };
  }

  static getDerivedStateFromProps(props: { resetKey: string }, state: State & { key: string }) {
    return props.resetKey === state.key ? null : { error: null, key: props.resetKey };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("[kavro] page crashed", error, info.componentStack);
  }

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="page-crash" role="alert">
        <p>页面出错了</p>
        <Button variant="outline" onClick={() => this.setState({ error: null })}>
          重新加载此页
        </Button>
      </div>
    );
  }
}
