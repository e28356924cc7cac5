import { createRoot } from "react-dom/client";
import "./styles.css";
import { App } from "./App";
import { prepareDocument } from "./boot";
import { ToastCard } from "./ToastCard";

const id = prepareDocument();
const root = document.getElementById("root");
if (root) createRoot(root).render(id !== null ? <ToastCard id={id} /> : <App />);
